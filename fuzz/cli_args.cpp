// The flag parser and dispatcher on arbitrary argument lists (the input split at NUL bytes),
// with the program's real command table. The handlers are replaced by ones that return at once,
// so nothing reaches the network; parsing, help pages and completion answers all run.
#include <ostream>
#include <streambuf>

#include "cli/commands.h"
#include "framework/dispatcher.h"
#include "fuzz_util.h"

using namespace ovra;

namespace {

// The real command's flag set, positional fields and usage; a handler that does nothing.
class Parsed final : public fw::Command {
 public:
  explicit Parsed(std::shared_ptr<fw::Command> real) : real_(std::move(real)) {}
  fw::FlagSet* FlagSet() override { return real_->FlagSet(); }
  Error Run(fw::FlagSet&, const std::vector<std::string>&) override { return {}; }
  std::string Usage() const override { return real_->Usage(); }

 private:
  std::shared_ptr<fw::Command> real_;
};

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in = fuzz::bytes(data, size);
  if (size > 0) {
    size_t i = 0;
    while (true) {
      size_t j = in.find('\0', i);
      args.emplace_back(in.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  ::unsetenv("COMP_LINE");

  // A fresh table per input: parsed values must not carry over from one input to the next.
  fw::Dispatcher real("ovra");
  cli::registerCommands(real);
  fw::Dispatcher d("ovra");
  for (const auto& [path, entry] : real.commands()) d.Dispatch(path, std::make_shared<Parsed>(entry.Command));
  NullBuf buf;
  std::ostream out(&buf);
  d.setOutput(&out);
  (void)d.Execute(args);
  return 0;
}
