/*
 * Opens TCP connections and moves bytes over them, plain or inside TLS. Stream::connect tries the
 * resolved addresses in turn; wrap_tls then attaches an SSL object to the same socket without
 * sending anything, and the first read or write runs the handshake. Sockets are non-blocking: an
 * operation is tried first, and wait_for polls only when it has to wait. Failures become an
 * IoError through io_error_from_errno or classify. TlsContexts keeps one set of TLS settings per
 * extra CA file behind a mutex, for connections to share.
 */
#include "orlix_mail/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace orlix_mail::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : fmt::format("error {}", err);
}

// Waits for fd to become readable or writable; false on time-out.
Result<bool, IoError> wait_for(int fd, short events, std::chrono::milliseconds wait) {
  // The end is fixed once, so signals that interrupt poll do not lengthen the wait.
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, events, 0};
    // Never passes a negative time, which poll would take as no limit. With 0 it still looks once,
    // so a socket that is already ready is reported.
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // finds the cause.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return fail_with(io_error_from_errno(errno));
  }
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined with "; ". The fallback
// text is compared literally in classify, so the two must change together.
std::string tls_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("the TLS library failed") : out;
}

// The data pointer holds the descriptor number itself, not an address, so there is nothing to
// free.
int bio_fd(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

// A BIO over the non-blocking socket that never raises SIGPIPE (send with MSG_NOSIGNAL), so a
// peer that hangs up gives a broken-pipe error instead of ending the program.
int bio_write(BIO* b, const char* data, int len) {
  // A retry flag left from an earlier call would make a real failure look like a wait.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(bio_fd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    // An interrupted call is treated as a wait too; the caller polls and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(bio_fd(b), data, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  // Zero passes through without a retry flag, which tells OpenSSL that the peer has ended the
  // stream.
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // BIO_set_fd passes the address of the descriptor, so the value is copied out of it. Its
      // close flag arrives in num and is ignored: closing the socket is left to Stream::close.
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(ptr))));
      // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = bio_fd(b);
      return bio_fd(b);
    // Nothing is buffered here, but the handshake flushes its BIO and would take 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// Built on first use, which C++ makes safe between threads, and kept until the program ends
// because BIOs refer to it.
BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "orlix-socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  // Also releases the BIO handed over in wrap_tls and the SSL object's reference on the settings.
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The client settings of one kind of trust: TLS 1.2 and later, the system store and the extra
// CA file, the server's certificate verified.
Result<Ctx, std::string> build_settings(const std::string& extra_ca_file) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(tls_error_text());
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return fail(tls_error_text());
  if (SSL_CTX_set_default_verify_paths(c) != 1) return fail(tls_error_text());
  // The file adds to the system store and does not replace it. One that cannot be loaded fails the
  // whole build rather than being skipped.
  if (!extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(c, extra_ca_file.c_str(), nullptr) != 1) {
    return fail(tls_error_text());
  }
  // With this set, a client handshake fails on a certificate that does not verify, instead of only
  // recording the result.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write_ex report fewer bytes than it was given, which write_all counts
  // in put. The second mode allows a retried write to come from another address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// The returned Ctx frees one reference when it goes, so one is added first; otherwise the map's
// entry would be left pointing at freed settings.
Ctx another_ref(SSL_CTX* c) {
  SSL_CTX_up_ref(c);
  return Ctx(c);
}

}  // namespace

// Settings by extra CA file ("" for the system store alone). A first build happens under the
// lock, so connections that start together wait for one build instead of each making its own.
struct TlsContexts::Impl {
  // Guards both by_trust and built.
  std::mutex m;
  std::map<std::string, Ctx> by_trust;
  std::size_t built = 0;

  Result<Ctx, std::string> shared(const std::string& extra_ca_file) {
    std::lock_guard lock(m);
    auto it = by_trust.find(extra_ca_file);
    if (it == by_trust.end()) {
      // A failed build returns here with nothing stored, so the next caller tries again.
      ORLIX_TRY_ASSIGN(Ctx made, build_settings(extra_ca_file));
      ++built;
      it = by_trust.emplace(extra_ca_file, std::move(made)).first;
    }
    // The reference is taken while the lock is held, so that fresh cannot replace and free these
    // settings in between.
    return another_ref(it->second.get());
  }

  // Built outside the lock: connections on the shared settings go on meanwhile.
  Result<Ctx, std::string> fresh(const std::string& extra_ca_file) {
    ORLIX_TRY_ASSIGN(Ctx made, build_settings(extra_ca_file));
    std::lock_guard lock(m);
    ++built;
    // Replaces the settings that later shared calls receive. Connections on the old ones hold
    // their own references, and the last of these to go frees them. If two calls run at once, both
    // build and the later one to take the lock stays.
    Ctx& slot = by_trust[extra_ca_file];
    slot = std::move(made);
    return another_ref(slot.get());
  }
};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, since deleting it through the unique_ptr needs the full
// type.
TlsContexts::~TlsContexts() = default;

std::size_t TlsContexts::built() const {
  std::lock_guard lock(impl_->m);
  return impl_->built;
}

// An errno without a kind of its own becomes Other, but its system text is still kept in the
// description.
IoError io_error_from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ECONNREFUSED:
      kind = IoKind::ConnectionRefused;
      break;
    case EAGAIN:
      kind = IoKind::WouldBlock;
      break;
    case ETIMEDOUT:
      kind = IoKind::TimedOut;
      break;
    case ECONNRESET:
      kind = IoKind::ConnectionReset;
      break;
    case ECONNABORTED:
      kind = IoKind::ConnectionAborted;
      break;
    case EPIPE:
      kind = IoKind::BrokenPipe;
      break;
    default:
      break;
  }
  return IoError{kind, errno_text(err)};
}

// Copied first because inet_pton needs a terminated string. Only the bare form counts, so "::1" is
// an address and "[::1]" is not.
bool is_ip_address(std::string_view host) {
  const std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Accepts an address or a dotted name. One trailing dot is dropped before the length check, so
// "mail.example.org." passes, while "a..b" fails on its empty label. Underscores are allowed in
// labels.
bool valid_server_name(std::string_view host) {
  if (is_ip_address(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    // The unsigned type matters: isalnum is undefined for the negative values a plain char can
    // have.
    for (unsigned char c : label) {
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return true;
}

// Exists from wrap_tls until close; a null tls_ means the connection is plain.
struct Stream::Tls {
  std::unique_ptr<SSL, SslFree> ssl;  // holds its own reference on the settings
  bool shared = false;                // the settings came from a cache's shared ones
  bool handshaken = false;
  bool refused = false;  // the handshake failed on the server's certificate
};

// Takes ownership of fd, which must be non-blocking, or recv and send could block past the
// time-outs.
Stream::Stream(int fd) : fd_(fd) {}
// The source is left with -1 and no TLS state, so its destructor closes nothing. The BIO stores
// the descriptor number and not the Stream, so it stays valid after the move.
Stream::Stream(Stream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      tls_(std::move(o.tls_)),
      read_timeout_(o.read_timeout_),
      write_timeout_(o.write_timeout_) {}
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // Releases the connection held so far, which would otherwise leak its descriptor.
    close();
    fd_ = std::exchange(o.fd_, -1);
    tls_ = std::move(o.tls_);
    read_timeout_ = o.read_timeout_;
    write_timeout_ = o.write_timeout_;
  }
  return *this;
}
Stream::~Stream() {
  close();
}

// The order matters: the shutdown message needs the SSL object and an open socket, and the
// descriptor is closed last. Resetting fd_ to -1 makes a second call harmless.
void Stream::close() {
  if (tls_ && tls_->ssl && tls_->handshaken) {
    // One close_notify attempt; we do not wait for the peer's.
    SSL_shutdown(tls_->ssl.get());
  }
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Stream::is_tls() const {
  return tls_ != nullptr;
}

// The time-out applies to each address, not to the whole call: three silent addresses at 10
// seconds can take 30, and the name lookup comes on top. When all fail, only the last error is
// reported.
Result<Stream, ConnectError> Stream::connect(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds connect_timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc));
    return fail_with(ConnectError{ConnectError::Stage::Resolve, IoError{IoKind::Other, text}});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  if (!list) return fail_with(ConnectError{ConnectError::Stage::NoAddress, {}});

  IoError last{IoKind::Other, "no address was tried"};
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = io_error_from_errno(errno);
      continue;
    }
    // From here the Stream owns fd, so each continue below closes it.
    Stream s(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = io_error_from_errno(errno);
        continue;
      }
      // On a non-blocking socket a connect in progress shows its end by becoming writable.
      auto ready = wait_for(fd, POLLOUT, connect_timeout);
      if (!ready) {
        last = ready.error();
        continue;
      }
      if (!*ready) {
        last = IoError{IoKind::TimedOut, "connection timed out"};
        continue;
      }
      // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = io_error_from_errno(err);
        continue;
      }
    }
    // Turns off the delay that gathers small writes, so short commands leave at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  return fail_with(ConnectError{ConnectError::Stage::Connect, last});
}

// Lets a caller tell a certificate refused under cached settings from other failures, for instance
// to try again with fresh ones. It has to be asked before close, which drops the state it reads.
bool Stream::refused_on_shared_settings() const {
  return tls_ && tls_->shared && tls_->refused;
}

Result<void, std::string> Stream::wrap_tls(const std::string& host, const TlsTrust& trust,
                                           TlsSettings settings) {
  ERR_clear_error();
  auto tls = std::make_unique<Tls>();
  // Without contexts the settings are built for this connection alone, whatever the settings
  // argument says, and do not count as shared.
  tls->shared = trust.contexts && settings == TlsSettings::Shared;
  auto made = !trust.contexts ? build_settings(trust.extra_ca_file)
              : tls->shared   ? trust.contexts->impl_->shared(trust.extra_ca_file)
                              : trust.contexts->impl_->fresh(trust.extra_ca_file);
  if (!made) return fail(made.error());
  SSL_CTX* ctx = made->get();
  tls->ssl.reset(SSL_new(ctx));
  if (!tls->ssl) return fail(tls_error_text());
  SSL* ssl = tls->ssl.get();
  if (is_ip_address(host)) {
    // An address is checked against the certificate's IP entries, and is never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail(tls_error_text());
  } else {
    // Sends the name so that the server can pick its certificate; the check against that name is
    // set up separately by SSL_set1_host. Without that call, a valid certificate for another host
    // would pass.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail(tls_error_text());
    if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(tls_error_text());
    // A wildcard must fill its whole label: "*.example.org" can match, "m*.example.org" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  BIO* bio = BIO_new(socket_method());
  if (!bio) return fail(tls_error_text());
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  // The SSL object takes over the BIO for both directions, so it is not freed here.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  // Stored only once everything has succeeded; on an earlier failure the Stream keeps the TLS
  // state it had.
  tls_ = std::move(tls);
  return {};
}

namespace {

// One SSL call's outcome: done, wait for the socket, or an error.
enum class SslStep { Done, WantRead, WantWrite, Closed, Error };

// Must directly follow the SSL call on the same thread, since SSL_get_error looks at the error
// queue. Callers clear the queue and errno before that call, so what is found here belongs to it.
// err is filled in only for SslStep::Error.
SslStep classify(SSL* ssl, int rc, IoError& err) {
  const int e = SSL_get_error(ssl, rc);
  switch (e) {
    case SSL_ERROR_NONE:
      return SslStep::Done;
    case SSL_ERROR_WANT_READ:
      return SslStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return SslStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return SslStep::Closed;
    case SSL_ERROR_SYSCALL: {
      // Saved before the later calls can change it.
      const int saved = errno;
      const std::string lib = tls_error_text();
      if (saved != 0 && saved != EAGAIN) {
        err = io_error_from_errno(saved);
      } else if (lib != "the TLS library failed") {
        err = IoError{IoKind::InvalidData, lib};
      } else {
        // Neither errno nor the library gives a cause, which is how a bare end of the stream shows
        // up.
        err = IoError{IoKind::UnexpectedEof,
                      "the server closed the connection in the middle of the secure exchange"};
      }
      return SslStep::Error;
    }
    default: {
      std::string text = tls_error_text();
      // A failed verification replaces the library's text with one that names the certificate
      // problem.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        text = fmt::format("the server's certificate was not accepted ({})",
                           X509_verify_cert_error_string(verify));
      }
      err = IoError{IoKind::InvalidData, text};
      return SslStep::Error;
    }
  }
}

}  // namespace

Result<void, IoError> Stream::handshake() {
  // Returns at once for plain or finished connections, so reads and writes can call it every time.
  if (!tls_ || tls_->handshaken) return {};
  if (fd_ < 0) return fail_with(IoError{IoKind::Other, "the connection is closed"});
  SSL* ssl = tls_->ssl.get();
  // One deadline covers all round trips of the handshake, and it comes from the read time-out even
  // when a write started it.
  const auto end = Clock::now() + read_timeout_;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl);
    IoError err;
    const SslStep step = rc == 1 ? SslStep::Done : classify(ssl, rc, err);
    if (step == SslStep::Done) break;
    if (step == SslStep::Closed) {
      return fail_with(IoError{IoKind::UnexpectedEof,
                               "the server closed the connection during the secure handshake"});
    }
    if (step == SslStep::Error) {
      // Any failure in this phase is reported as InvalidData, so a reset connection keeps its text
      // but loses its own kind.
      if (err.kind != IoKind::InvalidData) err = IoError{IoKind::InvalidData, err.description};
      tls_->refused = SSL_get_verify_result(ssl) != X509_V_OK;
      return fail_with(err);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0)
      return fail_with(IoError{IoKind::TimedOut, "the secure handshake timed out"});
    auto ready = wait_for(fd_, step == SslStep::WantRead ? POLLIN : POLLOUT, left);
    if (!ready) return fail_with(ready.error());
    if (!*ready) return fail_with(IoError{IoKind::TimedOut, "the secure handshake timed out"});
  }
  tls_->handshaken = true;
  return {};
}

Result<std::size_t, IoError> Stream::read_some(char* buf, std::size_t len) {
  return read_some(buf, len, read_timeout_);
}

Result<std::size_t, IoError> Stream::read_some(char* buf, std::size_t len,
                                               std::chrono::milliseconds wait) {
  if (fd_ < 0) return fail_with(IoError{IoKind::Other, "the connection is closed"});
  // Zero is also the answer for the end of the stream, so a caller passing an empty buffer cannot
  // tell the two apart.
  if (len == 0) return std::size_t{0};
  ORLIX_TRY(handshake());
  // Starts after the handshake, which has its own limit, so a first read can take longer than
  // wait.
  const auto end = Clock::now() + wait;
  for (;;) {
    short want = POLLIN;
    if (tls_) {
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      // Tried before polling, because OpenSSL may already hold decrypted bytes that poll on the
      // socket cannot see.
      const int rc = SSL_read_ex(tls_->ssl.get(), buf, len, &got);
      if (rc == 1) return got;
      IoError err;
      const SslStep step = classify(tls_->ssl.get(), rc, err);
      if (step == SslStep::Closed) return std::size_t{0};
      if (step == SslStep::Error) {
        // A peer that hangs up without a close_notify is treated as an ordinary end of the stream.
        if (err.kind == IoKind::UnexpectedEof) return std::size_t{0};
        return fail_with(err);
      }
      // A TLS read may have to send first, so the direction to poll comes from OpenSSL and not
      // from the call.
      want = step == SslStep::WantWrite ? POLLOUT : POLLIN;
    } else {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_with(io_error_from_errno(errno));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A read that runs out of time gives WouldBlock, whereas the handshake and write_all give
    // TimedOut.
    if (left.count() <= 0) return fail_with(IoError{IoKind::WouldBlock, "the read timed out"});
    auto ready = wait_for(fd_, want, left);
    if (!ready) return fail_with(ready.error());
    if (!*ready) return fail_with(IoError{IoKind::WouldBlock, "the read timed out"});
  }
}

// Sends everything or fails. After a failure some bytes may already have gone out, and the error
// does not say how many. Empty input still runs the handshake.
Result<void, IoError> Stream::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail_with(IoError{IoKind::Other, "the connection is closed"});
  ORLIX_TRY(handshake());
  while (!bytes.empty()) {
    short want = POLLOUT;
    if (tls_) {
      ERR_clear_error();
      errno = 0;
      std::size_t put = 0;
      const int rc = SSL_write_ex(tls_->ssl.get(), bytes.data(), bytes.size(), &put);
      if (rc == 1) {
        bytes.remove_prefix(put);
        continue;
      }
      IoError err;
      const SslStep step = classify(tls_->ssl.get(), rc, err);
      if (step == SslStep::Closed)
        return fail_with(IoError{IoKind::BrokenPipe, "the server closed the connection"});
      if (step == SslStep::Error) return fail_with(err);
      want = step == SslStep::WantRead ? POLLIN : POLLOUT;
    } else {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return fail_with(IoError{IoKind::Other, "the connection accepted no data"});
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_with(io_error_from_errno(errno));
    }
    // The limit applies to each wait and not to the whole call, so a slow peer that keeps
    // accepting data can stretch a long write well beyond it.
    auto ready = wait_for(fd_, want, write_timeout_);
    if (!ready) return fail_with(ready.error());
    if (!*ready) return fail_with(IoError{IoKind::TimedOut, "the write timed out"});
  }
  return {};
}

}  // namespace orlix_mail::net
