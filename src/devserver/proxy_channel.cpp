#include "devserver/proxy_channel.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace ovra::devserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

Result<ProxyTarget> parseProxyInit(std::string_view text) {
  ojson j = ojson::parse(text, nullptr, false);
  if (!j.is_object()) return fail(Error::New("the first message must be a JSON object"));
  auto host = j.find("proxy_host");
  if (host == j.end() || !host->is_string() || host->get<std::string>().empty()) {
    return fail(Error::New("proxy_host is required"));
  }
  auto port = j.find("proxy_port");
  if (port == j.end() || !port->is_number_unsigned() || port->get<uint64_t>() == 0 ||
      port->get<uint64_t>() > 65535) {
    return fail(Error::New("proxy_port must be a port number (1 to 65535)"));
  }
  return ProxyTarget{host->get<std::string>(), static_cast<uint16_t>(port->get<uint64_t>())};
}

struct ProxyChannels::Impl {
  Impl(Service& s, net::io_context& c) : service(s), ioc(c) {}
  Service& service;
  net::io_context& ioc;
};

namespace {

// Queued bytes for the target above which the client's messages are no longer read, and below
// which reading resumes.
constexpr size_t kTargetHighWater = 1 << 20;
constexpr size_t kTargetLowWater = 256 << 10;

// One channel and its target connection. The server calls the ChannelHandler methods on its own
// threads; they only post to this connection's strand, where all of its state lives.
class ProxyChannel : public ChannelHandler, public std::enable_shared_from_this<ProxyChannel> {
 public:
  ProxyChannel(ProxyChannels::Impl& rt, std::string vmId, std::shared_ptr<Channel> ch)
      : rt_(rt),
        vmId_(std::move(vmId)),
        ch_(std::move(ch)),
        strand_(net::make_strand(rt.ioc)),
        resolver_(strand_),
        sock_(strand_) {}

  void onMessage(bool text, std::string data) override {
    net::post(strand_, [self = shared_from_this(), text, d = std::move(data)]() mutable {
      self->message(text, std::move(d));
    });
  }

  void onClosed(uint16_t, std::string) override {
    net::post(strand_, [self = shared_from_this()] { self->end(); });
  }

  void onDrained() override {
    net::post(strand_, [self = shared_from_this()] {
      if (!self->waitingDrain_) return;
      self->waitingDrain_ = false;
      self->readTarget();
    });
  }

 private:
  void message(bool text, std::string data) {
    if (ended_) return;
    if (!started_) {
      started_ = true;
      if (!text) return refuse("the first message must be a JSON object");
      return init(data);
    }
    // The channel carries no control messages from the client after the first.
    if (text || clientDone_) return;
    // An empty message: the client's side has ended its sending, and so does ours once the bytes
    // before it are written.
    if (data.empty()) {
      clientDone_ = true;
      writeTarget();
      return;
    }
    queuedBytes_ += data.size();
    queue_.push_back(std::move(data));
    if (!inputPaused_ && queuedBytes_ > kTargetHighWater) {
      inputPaused_ = true;
      ch_->setReadPaused(true);
    }
    writeTarget();
  }

  void init(const std::string& data) {
    auto target = parseProxyInit(data);
    if (!target) return refuse(target.error().message());
    auto vm = rt_.service.findVm(vmId_);
    if (!vm) return refuse(fmt::format("ovra {} not found", vmId_));
    if (vm->status != "running") return refuse(fmt::format("ovra {} is not running (status: {})", vmId_, vm->status));
    target_ = std::move(*target);
    // An address needs no lookup (and no trip through the resolver's thread).
    error_code notAddress;
    const auto addr = net::ip::make_address(target_.host, notAddress);
    if (!notAddress) {
      sock_.async_connect(tcp::endpoint(addr, target_.port),
                          [self = shared_from_this()](error_code ec) { self->connected(ec); });
      return;
    }
    resolver_.async_resolve(
        target_.host, std::to_string(target_.port),
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
          self->resolved(ec, std::move(results));
        });
  }

  void resolved(error_code ec, tcp::resolver::results_type results) {
    if (ended_) return;
    if (ec) return refuse(fmt::format("resolve {}: {}", target_.host, ec.message()));
    net::async_connect(sock_, results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->connected(ec);
    });
  }

  void connected(error_code ec) {
    if (ended_) return;
    if (ec) return refuse(fmt::format("connect to {}:{}: {}", target_.host, target_.port, ec.message()));
    connected_ = true;
    error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    readTarget();
    writeTarget();
  }

  // Target to client: one read at a time, paused while the channel has more queued than the
  // client takes.
  void readTarget() {
    if (ended_ || !connected_ || reading_ || targetDone_ || waitingDrain_) return;
    reading_ = true;
    auto buf = std::make_shared<std::string>(ProxyChannels::kMaxChunk, '\0');
    sock_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](error_code ec, size_t n) {
      self->reading_ = false;
      if (self->ended_) return;
      if (ec) return self->targetEnded(ec);
      buf->resize(n);
      self->ch_->sendBinary(std::move(*buf));
      if (self->ch_->pendingBytes() > kChannelHighWater) {
        self->waitingDrain_ = true;
        return;
      }
      self->readTarget();
    });
  }

  void targetEnded(error_code ec) {
    targetDone_ = true;
    if (ec == net::error::eof) {
      ch_->sendText(R"({"type":"exit"})");
      return;
    }
    if (ec == net::error::operation_aborted) return;
    endWith(fmt::format("read from {}:{}: {}", target_.host, target_.port, ec.message()));
  }

  // Client to target: the queued messages go out in order, several per system call.
  void writeTarget() {
    if (ended_ || !connected_ || writing_) return;
    if (queue_.empty()) {
      if (clientDone_ && !sendShut_) {
        sendShut_ = true;
        error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      return;
    }
    writing_ = true;
    std::vector<net::const_buffer> bufs;
    size_t n = 0;
    for (const auto& m : queue_) {
      if (bufs.size() == 64) break;
      bufs.emplace_back(m.data(), m.size());
      ++n;
    }
    net::async_write(sock_, bufs, [self = shared_from_this(), n](error_code ec, size_t) {
      self->writing_ = false;
      if (self->ended_) return;
      if (ec) {
        if (ec != net::error::operation_aborted) {
          self->endWith(fmt::format("write to {}:{}: {}", self->target_.host, self->target_.port, ec.message()));
        }
        return;
      }
      for (size_t i = 0; i < n; ++i) {
        self->queuedBytes_ -= self->queue_.front().size();
        self->queue_.pop_front();
      }
      if (self->inputPaused_ && self->queuedBytes_ < kTargetLowWater) {
        self->inputPaused_ = false;
        self->ch_->setReadPaused(false);
      }
      self->writeTarget();
    });
  }

  void refuse(std::string reason) { endWith(std::move(reason)); }

  // A failure ends the forwarded connection; the client hears why.
  void endWith(std::string reason) {
    if (ended_) return;
    ch_->close(1011, std::move(reason));
    end();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    resolver_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    queue_.clear();
    queuedBytes_ = 0;
    // Nothing more goes to the target; the client is no longer held back.
    if (inputPaused_) {
      inputPaused_ = false;
      ch_->setReadPaused(false);
    }
  }

  ProxyChannels::Impl& rt_;
  std::string vmId_;
  std::shared_ptr<Channel> ch_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket sock_;
  ProxyTarget target_;

  std::deque<std::string> queue_;  // client bytes not yet written to the target
  size_t queuedBytes_ = 0;
  bool started_ = false;
  bool connected_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool waitingDrain_ = false;
  bool inputPaused_ = false;
  bool targetDone_ = false;
  bool clientDone_ = false;  // the client ended its sending side
  bool sendShut_ = false;
  bool ended_ = false;
};

}  // namespace

ProxyChannels::ProxyChannels(Service& service, net::io_context& ioc) : impl_(std::make_unique<Impl>(service, ioc)) {}

ProxyChannels::~ProxyChannels() = default;

ChannelFactory ProxyChannels::channelFactory() {
  return [impl = impl_.get()](const std::string& vmId, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    return std::make_shared<ProxyChannel>(*impl, vmId, std::move(ch));
  };
}

}  // namespace ovra::devserver
