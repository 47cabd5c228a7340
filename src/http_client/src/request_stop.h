#pragma once
// What gives up a request of the asynchronous client before its answer.
#include <pplx/pplxcancellation_token.h>

#include <utility>
#include <vector>

namespace tidewell {

// Made from one token, the request is given up whenever that token is cancelled.
//
// A request that makes the service create something (a file, a folder) is made with two kinds of
// token. `until_sent` gives it up only while some of its bytes have not gone out: once the last
// one has, a server may store what it read even after the client left, and no later question can
// tell whether it will, so the request runs on to its answer (within its own time limits). Each
// token of `always` gives it up at any time. A task passes its own stop as `until_sent` (a pause)
// and its cancellation and the engine's close as `always`.
//
// A request that any of its tokens stopped before it went out is never sent.
struct RequestStop {
  // NOLINTNEXTLINE(google-explicit-constructor): a plain token is the common stop.
  RequestStop(pplx::cancellation_token token) : always{std::move(token)} {}
  RequestStop(pplx::cancellation_token until_sent_token, std::vector<pplx::cancellation_token> always_tokens)
      : until_sent(std::move(until_sent_token)), always(std::move(always_tokens)) {}

  // Whether a token of `always` was cancelled.
  bool always_canceled() const {
    for (const auto& token : always) {
      if (token.is_canceled()) return true;
    }
    return false;
  }
  // Whether any token was cancelled: the request is not sent, nor sent again.
  bool any_canceled() const { return until_sent.is_canceled() || always_canceled(); }
  // Whether the request is to be given up now; `sent`: its last byte has gone out (asked only
  // when `until_sent` was cancelled).
  template <typename Sent>
  bool gives_up(Sent&& sent) const {
    if (always_canceled()) return true;
    return until_sent.is_canceled() && !sent();
  }

  pplx::cancellation_token until_sent = pplx::cancellation_token::none();
  std::vector<pplx::cancellation_token> always;
};

}  // namespace tidewell
