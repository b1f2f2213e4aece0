// Throughput of a command's output through the shell channel, as a ratio to reading the same
// output straight from a local process in the same run.
//
//   ovra_devserver_bench [MiB]     (default 64)
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "devserver/fsutil.h"
#include "devserver/test_client.h"

using namespace ovra::devserver;
using Clock = std::chrono::steady_clock;

namespace {

// Times cat on the file through popen, counting every byte read in 64 KiB pieces; the time
// includes starting the process, just as the channel run includes connecting.
double localSeconds(const std::string& file, size_t& bytes) {
  auto t0 = Clock::now();
  FILE* p = ::popen(("cat " + file).c_str(), "r");
  std::string buf(1 << 16, '\0');
  bytes = 0;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), p);
    if (n == 0) break;
    bytes += n;
  }
  ::pclose(p);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Opens a shell channel to the ovra named bench and asks it, without a pty, to run the same cat;
// returns -1 when the upgrade does not answer 101.
double channelSeconds(testing::DevServer& srv, const std::string& token, const std::string& file, size_t& bytes) {
  auto t0 = Clock::now();
  testing::WsClient ws;
  if (ws.connect(srv.port(), "/api/v1/vms/bench/shell", token) != 101) return -1;
  nlohmann::ordered_json init{{"term", ""}, {"cols", 0}, {"rows", 0}, {"command", "cat " + file}, {"pty", false}};
  ws.sendText(init.dump());
  bytes = 0;
  for (;;) {
    // An empty read ends the loop and is taken as the end of output; only binary messages count as
    // output bytes.
    auto m = ws.read(30000);
    if (!m) break;
    if (!m->text) bytes += m->data.size();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // If the argument is not a number, strtoul gives 0 and the payload is empty.
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  testing::TempDir tmp;
  std::string file = tmp.path() + "/payload";
  {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string all;
    // One 1 MiB chunk is repeated mib times in memory, then written once.
    for (size_t i = 0; i < mib; ++i) all += chunk;
    if (!writeFileAtomic(file, all, 0644)) return 1;
  }
  testing::DevServer srv(tmp.path() + "/data");
  std::string token = srv.login();
  // Creates the ovra that channelSeconds connects to; the response status is not checked.
  testing::httpRequest(srv.port(), "POST", "/api/v1/vms", token, std::string("{\"name\":\"bench\"}"));

  // Each path keeps the best of three rounds; 1e9 is a starting value that any real time beats.
  double bestLocal = 1e9, bestChannel = 1e9;
  for (int round = 0; round < 3; ++round) {
    size_t lb = 0, cb = 0;
    bestLocal = std::min(bestLocal, localSeconds(file, lb));
    double c = channelSeconds(srv, token, file, cb);
    // A failed connect, or a byte count that differs from the local cat's, ends the run with
    // status 1.
    if (c < 0 || cb != lb) {
      fmt::print(stderr, "channel run failed: {} of {} bytes\n", cb, lb);
      return 1;
    }
    bestChannel = std::min(bestChannel, c);
  }
  // Since mib counts MiB, mb divided by seconds gives MiB/s; for example, 64 MiB in 0.5 s prints
  // 128.0.
  double mb = static_cast<double>(mib);
  fmt::print("payload           {} MiB\n", mib);
  fmt::print("local cat         {:.3f} s  {:8.1f} MiB/s\n", bestLocal, mb / bestLocal);
  fmt::print("exec over channel {:.3f} s  {:8.1f} MiB/s\n", bestChannel, mb / bestChannel);
  // A value above 1 means the channel is slower than the local cat.
  fmt::print("ratio (channel time / local time) {:.2f}\n", bestChannel / bestLocal);
  return 0;
}
