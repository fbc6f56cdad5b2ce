#pragma once
// The message layer of the PostgreSQL front end (protocol 3.0, simple query, no TLS):
// the readers of the two messages that come before queries (the startup packet and the
// PasswordMessage), a buffered reader of the connection's bytes, and the writers of every
// message the server sends.
//
// Writers append one whole message to a PgOutput; the handler hands everything it has
// gathered to the socket in one write before it waits for the client again, so an answer
// never leaves as a trickle of small segments. The bytes are exactly those of the
// field-by-field protocol description: integers big-endian, texts followed by one zero
// byte (a zero byte inside a text is written unchanged).
//
// Readers never trust an announced length for an allocation: the input buffer grows with
// the bytes that actually arrive (at most doubling), and bodies that are ignored are
// dropped in chunks as they come. None of these functions logs anything.
//
// Thread safety: a PgReader and a PgOutput belong to one connection task; no two
// operations on them run at the same time.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "grpc/src/pg_wire/pg_executor.h"

namespace brivak::grpc::pg_wire {

// Protocol codes of the first packet.
inline constexpr int32_t kProtocolV3 = 196608;
inline constexpr int32_t kSslRequestCode = 80877103;
inline constexpr int32_t kGssEncRequestCode = 80877104;
inline constexpr int32_t kCancelRequestCode = 80877102;

// Length limits; both count the 4-byte length field itself.
inline constexpr int32_t kMinStartupLength = 8;
inline constexpr int32_t kMaxStartupLength = 10'240;
inline constexpr int32_t kMaxMessageLength = 16 * 1024 * 1024;

// Why a read or write of the message layer failed. Never renumber.
enum class PgWireError {
  kIo,                     // the socket's own error; its text is the detail
  kEndOfFile,              // the stream ended inside a fixed-size read
  kEarlyEof,               // the stream ended inside a message body
  kInvalidStartupLength,   // startup length outside 8..10,240
  kCancelNotSupported,     // a CancelRequest (its 8 bytes were read)
  kUnsupportedProtocol,    // any other first-packet code; the code is the detail
  kExpectedPasswordMessage,
  kInvalidPasswordLength,  // PasswordMessage length outside 4..16 MiB
  kMessageTooLarge,        // an answer that the wire format cannot carry
};

std::string_view pg_wire_error_text(PgWireError e);

// The error with its variable part, as the DEBUG connection line shows it.
struct PgWireFailure {
  PgWireError kind;
  std::string detail;

  // The fixed text, with the detail where the kind has one ("Unsupported protocol
  // version: 196610", or the socket's message for kIo).
  std::string text() const;
};

using PgStatus = Status<PgWireFailure>;
using StartupParameters = std::map<std::string, std::string>;

// The bytes received on one connection, read through a growing buffer.
class PgReader {
 public:
  // Room for a typical query and its neighbours; the buffer grows beyond this only while a
  // larger message is arriving, and shrinks back at the next message boundary.
  static constexpr size_t kInitialCapacity = 16 * 1024;

  explicit PgReader(boost::asio::ip::tcp::socket& socket);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The buffer's current size in bytes.
  size_t capacity() const { return buf_.size(); }
  // Bytes received and not yet consumed.
  size_t buffered() const { return end_ - begin_; }
  // The buffered bytes; valid until the next read, consume or release.
  std::string_view view() const { return std::string_view(buf_.data() + begin_, end_ - begin_); }

  // Reads until at least `n` bytes are buffered. When the stream ends first the result is
  // kEndOfFile, or kEarlyEof when `in_body`; a socket error is kIo.
  boost::asio::awaitable<PgStatus> fill(size_t n, bool in_body);
  // Drops the first `n` buffered bytes. Precondition: n <= buffered().
  void consume(size_t n);
  // Drops the next `n` bytes of the stream, buffered or still to come, without keeping
  // more than the current buffer holds. The stream ending first is kEarlyEof.
  boost::asio::awaitable<PgStatus> discard(size_t n);
  // Gives a buffer that grew for one large message back, once it is no longer needed.
  void release_if_large();

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Big-endian integer of the first 4 or 2 bytes of `p`.
int32_t read_i32(const char* p);
int16_t read_i16(const char* p);

// Reads the first packet: answers SSLRequest and GSSENCRequest with the single byte 'N'
// (as often as they come) and returns the parameters of the protocol 3.0 startup packet.
// Parameters are name/value pairs up to the first empty name; a later name replaces an
// earlier one; texts are decoded as UTF-8 with replacement.
boost::asio::awaitable<Result<StartupParameters, PgWireFailure>> read_startup(PgReader& in);

// Reads one PasswordMessage ('p') and returns the password, without one trailing zero
// byte, decoded as UTF-8 with replacement.
boost::asio::awaitable<Result<std::string, PgWireFailure>> read_password_message(PgReader& in);

// The parameters of a startup body (the bytes after the code): split at every zero byte,
// taken in pairs up to the first empty name. Exposed for tests.
StartupParameters parse_startup_parameters(std::string_view body);

// Messages gathered for one write to the socket.
class PgOutput {
 public:
  std::string& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // Drops everything from `mark` (an earlier size()) on: an answer that could not be
  // completed is not sent half-built.
  void truncate(size_t mark) { bytes_.resize(mark); }
  // Empties the buffer after it was written, releasing a large allocation.
  void clear();

 private:
  std::string bytes_;
};

// Primitives: a 16- or 32-bit big-endian integer; a text followed by one zero byte.
void write_i16(PgOutput& out, int16_t v);
void write_i32(PgOutput& out, int32_t v);
void write_cstring(PgOutput& out, std::string_view s);

// Each writer appends exactly one message. The three whose size depends on their content
// fail with kMessageTooLarge (appending nothing) when a count exceeds 16 bits or the
// length 32 bits.
void send_auth_ok(PgOutput& out);
void send_auth_cleartext_password(PgOutput& out);
void send_parameter_status(PgOutput& out, std::string_view name, std::string_view value);
void send_backend_key_data(PgOutput& out, int32_t process_id, int32_t secret_key);
void send_ready_for_query(PgOutput& out, char status);
PgStatus send_row_description(PgOutput& out, const std::vector<PgColumn>& columns);
PgStatus send_data_row(PgOutput& out, const PgRow& values);
PgStatus send_command_complete(PgOutput& out, std::string_view tag);
void send_empty_query_response(PgOutput& out);
// ErrorResponse: S severity, V severity, C code, M message.
void send_error(PgOutput& out, std::string_view severity, std::string_view code, std::string_view message);
// ErrorResponse: S "FATAL", C code, M message (no V field).
void send_error_response(PgOutput& out, std::string_view code, std::string_view message);

}  // namespace brivak::grpc::pg_wire
