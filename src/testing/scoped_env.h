// Sets (or, with nullptr, unsets) an environment variable for one scope and puts the old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ovra::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every proxy variable unset for one scope, so a test sees only the ones it sets itself.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("http_proxy", nullptr), b_("HTTP_PROXY", nullptr), c_("https_proxy", nullptr),
        d_("HTTPS_PROXY", nullptr), e_("no_proxy", nullptr), f_("NO_PROXY", nullptr) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_;
};

}  // namespace ovra::testing
