#pragma once
#include <pplx/pplxtasks.h>

namespace tidewell::test {

// The token of a request nothing cancels.
inline pplx::cancellation_token no_token() { return pplx::cancellation_token::none(); }

}  // namespace tidewell::test
