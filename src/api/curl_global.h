#pragma once
// libcurl's global state is set up once per process and torn down when its last user is gone.
// Every client that makes libcurl handles holds a CurlGlobal for as long as it has handles.

namespace tidewell {

class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  // Number of live holders (for tests).
  static int users();
};

}  // namespace tidewell
