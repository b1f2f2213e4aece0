// The proxy's local side on Winsock. A socket carries one event association at a time, and the
// connection's two directions work on the same socket from two threads, so readiness is watched
// with select() in short rounds, between which the cancellation is looked at; data itself never
// waits for a round.
#include "cli/local_net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>

#include <fmt/format.h>

#include "base/win_error.h"

namespace ovra::cli::localnet {

namespace {

constexpr long kRoundMicros = 50'000;

std::string reason(int code) { return socketErrorText(code); }

// Winsock must be started before the first socket; the channel's library starts it too, later.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// True when the socket is ready for the asked direction; false when `cancel` fired first.
bool waitReady(SOCKET s, bool forWrite, const term::Cancel& cancel) {
  while (!cancel.cancelled()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    timeval tv{0, kRoundMicros};
    const int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
    if (r != 0) return true;  // ready, failed or closed: the next call says which
  }
  return false;
}

HANDLE stopEvent = nullptr;
std::atomic<bool> stopInstalled{false};

BOOL WINAPI onStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the shutdown a moment to close the channels.
      ::SetEvent(stopEvent);
      ::Sleep(2000);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::setup() {
  if (!stopEvent) stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) return fail(winError("setup signal handling", "", ::GetLastError()));
  ::ResetEvent(stopEvent);
  if (!::SetConsoleCtrlHandler(onStop, TRUE)) return fail(winError("setup signal handling", "", ::GetLastError()));
  stopInstalled = true;
  return std::unique_ptr<StopSignals>(new StopSignals());
}

StopSignals::~StopSignals() {
  if (stopInstalled.exchange(false)) ::SetConsoleCtrlHandler(onStop, FALSE);
}

bool StopSignals::wait(const term::Cancel& quit) {
  HANDLE waits[2] = {stopEvent, static_cast<HANDLE>(quit.event())};
  return ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

Result<Socket> listenLoopback(int port) {
  startWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return fail(newError("listen tcp 127.0.0.1:{}: socket: {}", port, reason(::WSAGetLastError())));
  }
  // Windows' SO_REUSEADDR would let a second program take the port; exclusive use is the
  // behaviour other systems give by default.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    step = "listen";
    rc = ::listen(s, SOMAXCONN);
  }
  if (rc != 0) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    return fail(newError("listen tcp 127.0.0.1:{}: {}: {}", port, step, reason(e)));
  }
  return static_cast<Socket>(s);
}

Result<Accepted> acceptLocal(Socket listener, int port, const term::Cancel& cancel) {
  const SOCKET l = static_cast<SOCKET>(listener);
  if (!waitReady(l, false, cancel)) return Accepted{-1, true, false};
  SOCKET c = ::accept(l, nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return Accepted{static_cast<Socket>(c), false, false};
  }
  const int e = ::WSAGetLastError();
  if (cancel.cancelled()) return Accepted{-1, true, false};
  if (e == WSAEINTR || e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAECONNABORTED) {
    return Accepted{-1, false, true};
  }
  return fail(newError("accept tcp 127.0.0.1:{}: accept: {}", port, reason(e)));
}

void waitCancel(const term::Cancel& cancel, int ms) {
  ::WaitForSingleObject(static_cast<HANDLE>(cancel.event()), ms < 0 ? INFINITE : static_cast<DWORD>(ms));
}

Result<std::size_t> readLocal(Socket s, char* buf, std::size_t n, const term::Cancel& cancel) {
  const SOCKET sock = static_cast<SOCKET>(s);
  for (;;) {
    if (cancel.cancelled()) return fail(term::ErrCancelled);
    if (!waitReady(sock, false, cancel)) return fail(term::ErrCancelled);
    const int got = ::recv(sock, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int e = ::WSAGetLastError();
    if (e == WSAEINTR || e == WSAEWOULDBLOCK) continue;
    // A connection shut down by the other direction has ended, as far as reading goes.
    if (e == WSAESHUTDOWN || e == WSAECONNABORTED) return std::size_t{0};
    return fail(Error::New("read: " + reason(e)));
  }
}

Error writeLocal(Socket s, std::string_view data, const term::Cancel& cancel) {
  const SOCKET sock = static_cast<SOCKET>(s);
  while (!data.empty()) {
    if (cancel.cancelled()) return term::ErrCancelled;
    const int n = ::send(sock, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int e = ::WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return Error::New("write: " + reason(e));
    if (!waitReady(sock, true, cancel)) return term::ErrCancelled;
  }
  return {};
}

void shutdownSocket(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void closeSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

void localTime(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

// Windows has no per-process limit on sockets to raise.
void raiseDescriptorLimit() {}

}  // namespace ovra::cli::localnet
