// Handlers of the wrong form must not build. Each case is compiled on its own (-DCASE=n) by a
// CTest entry that expects the compiler to report the matching reason.
#include "framework/infer.h"

namespace {

struct Cfg {
  std::string Name;
  auto fields() { return ovra::fw::Fields{{"Name", &Name}}; }
};

[[maybe_unused]] void build() {
#if CASE == 1
  ovra::fw::Infer(42);
#elif CASE == 2
  ovra::fw::Infer([](Cfg*, int) { return ovra::Error(); });
#elif CASE == 3
  ovra::fw::Infer([](Cfg*) { return 0; });
#elif CASE == 4
  ovra::fw::Infer([](Cfg) { return ovra::Error(); });
#elif CASE == 5
  ovra::fw::Infer([](int*) { return ovra::Error(); });
#elif CASE == 6
  ovra::fw::Infer([](auto*) { return ovra::Error(); });
#else
  // The accepted form, so the file itself is known to build.
  ovra::fw::Infer([](Cfg*) { return ovra::Error(); });
#endif
}

}  // namespace
