// The byte transport under the mail protocols: TCP with time-outs, TLS on OpenSSL with the
// system trust store and the server's name (or address) checked, and nothing that turns the
// check off. IMAP and SMTP both run over a Stream.
//
// A Stream is owned by one thread at a time. The socket is non-blocking underneath: every read
// and write waits with poll() for at most its time-out, so a time-out never loses bytes (a
// partial TLS record stays inside OpenSSL and a later read goes on with it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orlix_mail/result.hpp"

namespace orlix_mail::net {

// What the operating system (or the TLS layer, as InvalidData) said went wrong.
enum class IoKind {
  ConnectionRefused,
  WouldBlock,
  TimedOut,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  UnexpectedEof,
  InvalidData,  // TLS failures, certificate failures included
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string description;
};

IoError io_error_from_errno(int err);

// Why a TCP connect failed, so each protocol can word its own sentence.
struct ConnectError {
  enum class Stage { Resolve, NoAddress, Connect } stage = Stage::Connect;
  IoError error;  // Resolve: the resolver's text; Connect: the last address's error
};

// The TLS client settings of each kind of trust (the system store; the system store plus one
// extra CA file), each built on first use and then shared by every connection made with this
// cache: a build reads the system's whole CA bundle. The owner of the connections holds it and
// hands it down; it is safe to use from any thread. Host name, address and policy checks stay
// per connection.
class TlsContexts {
 public:
  TlsContexts();
  ~TlsContexts();
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;

  // How many settings were built so far, fresh ones for a retry included.
  std::size_t built() const;

 private:
  friend class Stream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Trust for TLS: the system store always, plus an extra CA file when a test gives one.
struct TlsTrust {
  std::string extra_ca_file;
  // Where the settings are shared; without one each connection builds its own.
  std::shared_ptr<TlsContexts> contexts = {};
};

// Which settings a connection takes: the shared ones, or settings built afresh from the trust
// store as it is now (which then replace the shared ones).
enum class TlsSettings { Shared, Fresh };

// True when host is a DNS name or an IP address that TLS can check a certificate against.
bool valid_server_name(std::string_view host);
bool is_ip_address(std::string_view host);

class Stream {
 public:
  // Resolves host and tries each address in the resolver's order, each for at most
  // connect_timeout; the first that connects is kept.
  static Result<Stream, ConnectError> connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds connect_timeout);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Puts TLS over the connected socket for host (SNI and name check for a name, address
  // check and no SNI for an IP address). Fails with the TLS library's description. The
  // handshake itself runs in handshake().
  Result<void, std::string> wrap_tls(const std::string& host, const TlsTrust& trust,
                                     TlsSettings settings = TlsSettings::Shared);
  // Runs the TLS handshake (a no-op on a plain stream or when done); failures are InvalidData.
  Result<void, IoError> handshake();
  bool is_tls() const;
  // After a failed handshake: the server's certificate was refused on shared settings, so a new
  // connection on fresh ones (a trust store changed since they were built) may be accepted. The
  // caller tries that once before it reports the failure.
  bool refused_on_shared_settings() const;

  // Reads what is there (at least one byte), waiting at most the read time-out, or the given
  // wait for this call only. 0 means the peer closed the stream.
  Result<std::size_t, IoError> read_some(char* buf, std::size_t len);
  Result<std::size_t, IoError> read_some(char* buf, std::size_t len,
                                         std::chrono::milliseconds wait);
  // Writes every byte, each wait for the socket bounded by the write time-out.
  Result<void, IoError> write_all(std::string_view bytes);

  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

  // Closes the TLS layer (without waiting for the peer) and the socket.
  void close();

 private:
  struct Tls;
  explicit Stream(int fd);
  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
  std::chrono::milliseconds read_timeout_{30000};
  std::chrono::milliseconds write_timeout_{60000};
};

}  // namespace orlix_mail::net
