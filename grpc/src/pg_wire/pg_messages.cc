/*
 * Turns the bytes of a connection into startup parameters and a password, and builds the server's
 * answers in memory. The reading functions share one pattern on PgReader: fill() waits until
 * enough bytes are buffered, view() exposes them, and consume() drops them once their content has
 * been copied out. An announced length is checked before the body is awaited. The writers work the
 * other way round: a message starts with its length, so each size is known before the first byte
 * is appended to the PgOutput.
 */
#include "grpc/src/pg_wire/pg_messages.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/src/unicode.h"

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;

// A buffer above this size is given back at the next message boundary.
constexpr size_t kKeepCapacity = 256 * 1024;
constexpr char kNoSsl = 'N';

PgWireFailure failure(PgWireError kind, std::string detail = {}) { return PgWireFailure{kind, std::move(detail)}; }

// Appends a message whose total length (the length field included) is `length`.
void begin_message(PgOutput& out, char type, int32_t length) {
  // The type byte is not counted in the length, so a message occupies length + 1 bytes: one that
  // announces 5 takes 6.
  out.bytes().push_back(type);
  write_i32(out, length);
}

}  // namespace

std::string_view pg_wire_error_text(PgWireError e) {
  switch (e) {
    case PgWireError::kIo: return "I/O error";
    case PgWireError::kEndOfFile: return "End of file";
    case PgWireError::kEarlyEof: return "early eof";
    case PgWireError::kInvalidStartupLength: return "Invalid startup message length";
    case PgWireError::kCancelNotSupported: return "Cancel request not supported";
    case PgWireError::kUnsupportedProtocol: return "Unsupported protocol version: ";
    case PgWireError::kExpectedPasswordMessage: return "expected PasswordMessage";
    case PgWireError::kInvalidPasswordLength: return "invalid PasswordMessage length";
    case PgWireError::kMessageTooLarge: return "message too large for the wire format";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new one lacks its text.
  return "unknown error";
}

// For kIo the detail replaces the fixed text, for kUnsupportedProtocol it follows it (code 5 gives
// "Unsupported protocol version: 5"), and for the other kinds it is ignored.
std::string PgWireFailure::text() const {
  switch (kind) {
    case PgWireError::kIo:
      return detail.empty() ? std::string(pg_wire_error_text(kind)) : detail;
    case PgWireError::kUnsupportedProtocol:
      return std::string(pg_wire_error_text(kind)) + detail;
    default:
      return std::string(pg_wire_error_text(kind));
  }
}

// ----- reading -----

PgReader::PgReader(asio::ip::tcp::socket& socket) : socket_(socket), buf_(kInitialCapacity) {}

// Returns without touching the socket when `n` bytes are already there, even after the end of the
// stream. A single read may bring fewer bytes than needed, hence the loop, or more, and the
// surplus stays buffered for the next call.
asio::awaitable<PgStatus> PgReader::fill(size_t n, bool in_body) {
  while (buffered() < n) {
    // The end of the stream is sticky: the reactor does not report it a second time.
    if (eof_) co_return make_err(failure(in_body ? PgWireError::kEarlyEof : PgWireError::kEndOfFile));
    if (end_ == buf_.size()) {
      // Out of room at the tail: move the unread bytes to the front, and grow only when
      // the buffer is full of them, at most doubling, so the buffer stays within twice the
      // bytes received whatever length the peer announced.
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
      }
      // Here the buffer is full with fewer than `n` bytes, so the new size is always larger and
      // the read below never gets an empty range. For n = 100,000 it goes from 16,384 to 32,768,
      // 65,536 and then 100,000.
      if (end_ == buf_.size()) buf_.resize(std::min(n, 2 * buf_.size()));
    }
    boost::system::error_code ec;
    const size_t got = co_await socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    end_ += got;
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return make_err(failure(in_body ? PgWireError::kEarlyEof : PgWireError::kEndOfFile));
    }
    if (ec) co_return make_err(failure(PgWireError::kIo, ec.message()));
  }
  co_return ok_status<PgWireFailure>();
}

// Once everything is consumed both positions return to 0, which gives the next read the whole
// buffer without moving any bytes.
void PgReader::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// With 10 bytes buffered and n = 100, the first round drops 10 and the next ones take up to 90
// from whatever arrives. Bytes received beyond `n` belong to the next message and stay buffered.
asio::awaitable<PgStatus> PgReader::discard(size_t n) {
  while (true) {
    const size_t take = std::min(n, buffered());
    consume(take);
    n -= take;
    if (n == 0) co_return ok_status<PgWireFailure>();
    // The buffer is empty now: one chunk at a time, never more than it already holds.
    auto got = co_await fill(1, /*in_body=*/true);
    if (got.is_err()) co_return got;
  }
}

// Acts only on a buffer above 256 KiB whose unread bytes fit the initial 16 KiB. A buffer grown to
// 100,000 bytes is therefore kept, which spares repeated reallocation for medium messages. Unread
// bytes are carried over, as they may be the start of the next message.
void PgReader::release_if_large() {
  if (buf_.size() <= kKeepCapacity || buffered() > kInitialCapacity) return;
  std::vector<char> smaller(kInitialCapacity);
  std::memcpy(smaller.data(), buf_.data() + begin_, buffered());
  // Must come before begin_ is reset, because buffered() is end_ - begin_: positions 100 and 130
  // give 30 here, but would give 130 afterwards.
  end_ = buffered();
  begin_ = 0;
  buf_.swap(smaller);
}

int32_t read_i32(const char* p) {
  // Plain char may be signed, and a byte such as 0xFF would then sign-extend over the higher
  // bytes. The caller must have 4 readable bytes at `p`; the bytes 00 03 00 00 give 196608.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]});
}

int16_t read_i16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int16_t>((uint16_t{u[0]} << 8) | uint16_t{u[1]});
}

StartupParameters parse_startup_parameters(std::string_view body) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t zero = body.find('\0', start);
    if (zero == std::string_view::npos) {
      // After a final zero byte `start` equals the body's size, and substr then yields an empty
      // part. "user\0bob\0\0" splits into "user", "bob", "" and "", so the first pair is kept and
      // the empty name ends the list.
      parts.push_back(body.substr(start));
      break;
    }
    parts.push_back(body.substr(start, zero - start));
    start = zero + 1;
  }
  StartupParameters params;
  // A last part without a partner is ignored, so a body with no zero byte gives no parameters.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    params[utf8_lossy(parts[i])] = utf8_lossy(parts[i + 1]);
  }
  return params;
}

// Each turn of the loop handles one packet: an encryption request is answered and the loop goes
// on, while a startup packet, a cancel request or an unknown code ends it.
asio::awaitable<Result<StartupParameters, PgWireFailure>> read_startup(PgReader& in) {
  while (true) {
    if (auto got = co_await in.fill(4, false); got.is_err()) co_return make_err(std::move(got).error());
    const int32_t length = read_i32(in.view().data());
    // The check precedes the look at the code, so it holds for every kind of first packet. It also
    // rejects negative lengths before the cast to size_t and keeps total - 8 below from wrapping
    // around.
    if (length < kMinStartupLength || length > kMaxStartupLength) {
      co_return make_err(failure(PgWireError::kInvalidStartupLength));
    }
    if (auto got = co_await in.fill(8, false); got.is_err()) co_return make_err(std::move(got).error());
    const int32_t code = read_i32(in.view().data() + 4);
    if (code == kProtocolV3) {
      const size_t total = static_cast<size_t>(length);
      if (auto got = co_await in.fill(total, true); got.is_err()) co_return make_err(std::move(got).error());
      // The parameters are copies, so they outlive the view, which consume() invalidates.
      StartupParameters params = parse_startup_parameters(in.view().substr(8, total - 8));
      in.consume(total);
      co_return params;
    }
    if (code == kSslRequestCode || code == kGssEncRequestCode) {
      // Nothing after the code is read: the client waits for the answer before it goes on.
      in.consume(8);
      boost::system::error_code ec;
      co_await asio::async_write(in.socket(), asio::buffer(&kNoSsl, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return make_err(failure(PgWireError::kIo, ec.message()));
      continue;
    }
    if (code == kCancelRequestCode) {
      // The 16 bytes are the length, the code and the 8 bytes that follow in a cancel request.
      if (auto got = co_await in.fill(16, false); got.is_err()) co_return make_err(std::move(got).error());
      in.consume(16);
      co_return make_err(failure(PgWireError::kCancelNotSupported));
    }
    co_return make_err(failure(PgWireError::kUnsupportedProtocol, std::to_string(code)));
  }
}

asio::awaitable<Result<std::string, PgWireFailure>> read_password_message(PgReader& in) {
  if (auto got = co_await in.fill(1, false); got.is_err()) co_return make_err(std::move(got).error());
  // Tested after a single byte, so another message type fails at once instead of waiting for a
  // length. The byte is not consumed.
  if (in.view()[0] != 'p') co_return make_err(failure(PgWireError::kExpectedPasswordMessage));
  if (auto got = co_await in.fill(5, false); got.is_err()) co_return make_err(std::move(got).error());
  const int32_t length = read_i32(in.view().data() + 1);
  if (length < 4 || length > kMaxMessageLength) co_return make_err(failure(PgWireError::kInvalidPasswordLength));
  // The length leaves out the type byte, hence the 1. For "pw" with its zero byte the length is 7,
  // the total 8 and the body the 3 bytes from offset 5.
  const size_t total = 1 + static_cast<size_t>(length);
  if (auto got = co_await in.fill(total, true); got.is_err()) co_return make_err(std::move(got).error());
  std::string_view body = in.view().substr(5, total - 5);
  if (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  // Copied before consume() and release_if_large(), since `body` points into the reader's buffer.
  std::string password = utf8_lossy(body);
  in.consume(total);
  in.release_if_large();
  co_return password;
}

// ----- writing -----

void PgOutput::clear() {
  if (bytes_.capacity() > kKeepCapacity) {
    // clear() may keep the allocation, so a large one is swapped into a temporary that frees it;
    // smaller ones are kept for the next answer.
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

void write_i16(PgOutput& out, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
  out.bytes().append(b, 2);
}

void write_i32(PgOutput& out, int32_t v) {
  // The conversion to unsigned makes the shifts well defined for negative values: -1 becomes four
  // 0xFF bytes.
  const auto u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
  out.bytes().append(b, 4);
}

void write_cstring(PgOutput& out, std::string_view s) {
  out.bytes().append(s);
  out.bytes().push_back('\0');
}

void send_auth_ok(PgOutput& out) {
  begin_message(out, 'R', 8);
  // Code 0 means that authentication succeeded.
  write_i32(out, 0);
}

void send_auth_cleartext_password(PgOutput& out) {
  begin_message(out, 'R', 8);
  // Code 3 asks for the password in clear text; the client's reply is the message
  // read_password_message() parses.
  write_i32(out, 3);
}

void send_parameter_status(PgOutput& out, std::string_view name, std::string_view value) {
  // Each text counts its zero byte: "TimeZone" and "UTC" give 4 + 9 + 4 = 17.
  begin_message(out, 'S', static_cast<int32_t>(4 + name.size() + 1 + value.size() + 1));
  write_cstring(out, name);
  write_cstring(out, value);
}

void send_backend_key_data(PgOutput& out, int32_t process_id, int32_t secret_key) {
  begin_message(out, 'K', 12);
  write_i32(out, process_id);
  write_i32(out, secret_key);
}

void send_ready_for_query(PgOutput& out, char status) {
  begin_message(out, 'Z', 5);
  // In the protocol the status is 'I' when idle, 'T' inside a transaction and 'E' in a failed one.
  out.bytes().push_back(status);
}

PgStatus send_row_description(PgOutput& out, const std::vector<PgColumn>& columns) {
  uint64_t length = 4 + 2;
  // The 19 is the name's zero byte plus 18 bytes of fixed fields (4 + 2 + 4 + 2 + 4 + 2). One
  // column named "result" gives 6 + 6 + 19 = 31. The 64-bit sum lets the check below see the true
  // size before it is narrowed.
  for (const PgColumn& c : columns) length += c.name.size() + 19;
  if (columns.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max()) ||
      length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return make_err(failure(PgWireError::kMessageTooLarge));
  }
  begin_message(out, 'T', static_cast<int32_t>(length));
  write_i16(out, static_cast<int16_t>(columns.size()));
  for (const PgColumn& c : columns) {
    write_cstring(out, c.name);
    write_i32(out, 0);  // table OID
    write_i16(out, 0);  // column attribute number
    write_i32(out, c.type_oid);
    write_i16(out, c.type_size);
    write_i32(out, c.type_modifier);
    write_i16(out, 0);  // text format
  }
  return ok_status<PgWireFailure>();
}

PgStatus send_data_row(PgOutput& out, const PgRow& values) {
  uint64_t length = 4 + 2;
  // A null takes only its 4-byte length, so a row of "on" and a null is 6 + 6 + 4 = 16.
  for (const PgValue& v : values) length += 4 + (v ? v->size() : 0);
  if (values.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max()) ||
      length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return make_err(failure(PgWireError::kMessageTooLarge));
  }
  out.bytes().reserve(out.size() + 1 + length);
  begin_message(out, 'D', static_cast<int32_t>(length));
  write_i16(out, static_cast<int16_t>(values.size()));
  for (const PgValue& v : values) {
    if (!v) {
      // Length -1 with no bytes after it marks a null; an empty text has length 0 instead.
      write_i32(out, -1);
      continue;
    }
    write_i32(out, static_cast<int32_t>(v->size()));
    out.bytes().append(*v);
  }
  return ok_status<PgWireFailure>();
}

PgStatus send_command_complete(PgOutput& out, std::string_view tag) {
  // Checked before anything is appended, so a failure leaves the output as it was. The tag "SET"
  // gives 4 + 3 + 1 = 8.
  const uint64_t length = 4 + uint64_t{tag.size()} + 1;
  if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return make_err(failure(PgWireError::kMessageTooLarge));
  }
  begin_message(out, 'C', static_cast<int32_t>(length));
  write_cstring(out, tag);
  return ok_status<PgWireFailure>();
}

void send_empty_query_response(PgOutput& out) { begin_message(out, 'I', 4); }

namespace {

// 'E', the length, then the fields (code byte, text, zero byte) and a closing zero byte.
void send_error_fields(PgOutput& out, std::initializer_list<std::pair<char, std::string_view>> fields) {
  // Starts at 1 for the closing zero byte. A single field 'M' with the text "no" adds 4, so the
  // body is 5 and the announced length 9.
  size_t body = 1;
  for (const auto& [code, text] : fields) body += 1 + text.size() + 1;
  begin_message(out, 'E', static_cast<int32_t>(body + 4));
  for (const auto& [code, text] : fields) {
    out.bytes().push_back(code);
    write_cstring(out, text);
  }
  out.bytes().push_back('\0');
}

}  // namespace

void send_error(PgOutput& out, std::string_view severity, std::string_view code, std::string_view message) {
  // S is the severity that a server may translate and V the one that it must not; both carry the
  // same text here.
  send_error_fields(out, {{'S', severity}, {'V', severity}, {'C', code}, {'M', message}});
}

void send_error_response(PgOutput& out, std::string_view code, std::string_view message) {
  send_error_fields(out, {{'S', "FATAL"}, {'C', code}, {'M', message}});
}

}  // namespace brivak::grpc::pg_wire
