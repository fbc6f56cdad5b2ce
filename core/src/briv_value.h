#pragma once
// BrivValue: the dynamic value carried by rows and SQL expressions.
//
// A tagged union of ten variants; the tag is the variant's position (never renumber, it is
// persisted in packed rows). A value owns all of its payload: copying a BrivValue copies
// everything below it, so two values never share state.
//
// Text forms: `display()` is what a client sees in a row; `debug()` is the structural form,
// distinct for every variant (Int 1, UInt 1 and Float 1.0 differ), which the SQL layer also
// uses to build grouping and join keys. Both are byte-exact contracts.
//
// Thread safety: a plain value; concurrent reads are safe, writes need outside locking.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brivak {

class BrivValue {
 public:
  // Never renumber: the tag byte of the packed-row encoding.
  enum class Tag : uint8_t {
    kNull = 0,
    kBool = 1,
    kInt = 2,
    kUInt = 3,
    kFloat = 4,
    kText = 5,
    kBinary = 6,
    kArray = 7,
    kObject = 8,
    kRef = 9,
  };

  using Array = std::vector<BrivValue>;
  // Iteration order is the map's own and unspecified; equality ignores it.
  using Object = std::unordered_map<std::string, BrivValue>;
  using Bytes = std::vector<uint8_t>;

  // A reference to row `id` of table `table`.
  struct Ref {
    std::string table;
    uint64_t id = 0;
    friend bool operator==(const Ref&, const Ref&) = default;
  };

  BrivValue() = default;  // Null
  static BrivValue null() { return BrivValue(); }
  static BrivValue boolean(bool b) { return BrivValue(Payload(std::in_place_index<1>, b)); }
  static BrivValue integer(int64_t v) { return BrivValue(Payload(std::in_place_index<2>, v)); }
  static BrivValue uinteger(uint64_t v) { return BrivValue(Payload(std::in_place_index<3>, v)); }
  static BrivValue floating(double v) { return BrivValue(Payload(std::in_place_index<4>, v)); }
  static BrivValue text(std::string s) {
    return BrivValue(Payload(std::in_place_index<5>, std::move(s)));
  }
  static BrivValue binary(Bytes b) {
    return BrivValue(Payload(std::in_place_index<6>, std::move(b)));
  }
  static BrivValue array(Array a) {
    return BrivValue(Payload(std::in_place_index<7>, std::move(a)));
  }
  static BrivValue object(Object o);
  static BrivValue ref(std::string table, uint64_t id) {
    return BrivValue(Payload(std::in_place_index<9>, Ref{std::move(table), id}));
  }

  BrivValue(const BrivValue&) = default;
  BrivValue(BrivValue&&) noexcept = default;
  BrivValue& operator=(const BrivValue&) = default;
  BrivValue& operator=(BrivValue&&) noexcept = default;
  ~BrivValue() = default;

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  bool is_null() const { return tag() == Tag::kNull; }

  // Accessors; the value must hold the named variant (checked by assertion).
  bool as_bool() const;
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_float() const;
  const std::string& as_text() const;
  const Bytes& as_binary() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  const Ref& as_ref() const;

  // Appends the display text to `out`.
  void write_display(std::string& out) const;
  std::string display() const;
  // Appends the debug text to `out`.
  void write_debug(std::string& out) const;
  std::string debug() const;

  // An independent value equal to this one (the same as the copy constructor).
  BrivValue deep_copy() const { return *this; }

  // Variant-strict equality: no numeric conversion; Float compares as IEEE numbers (NaN is
  // unequal to itself, 0.0 equals -0.0); Object equality ignores entry order.
  friend bool operator==(const BrivValue& a, const BrivValue& b);

 private:
  // Owns the Object map behind a pointer (the map's element type is incomplete here) and
  // copies it deeply.
  struct ObjectBox {
    std::unique_ptr<Object> map;
    ObjectBox();
    explicit ObjectBox(Object o);
    ObjectBox(const ObjectBox& other);
    ObjectBox(ObjectBox&&) noexcept = default;
    ObjectBox& operator=(const ObjectBox& other);
    ObjectBox& operator=(ObjectBox&&) noexcept = default;
    ~ObjectBox();
  };

  using Payload = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               Bytes, Array, ObjectBox, Ref>;

  explicit BrivValue(Payload v) : v_(std::move(v)) {}

  template <size_t I>
  const std::variant_alternative_t<I, Payload>& get() const {
    const auto* p = std::get_if<I>(&v_);
    assert(p != nullptr);
    return *p;
  }
  template <size_t I>
  std::variant_alternative_t<I, Payload>& get() {
    auto* p = std::get_if<I>(&v_);
    assert(p != nullptr);
    return *p;
  }

  Payload v_;
};

inline bool BrivValue::as_bool() const { return get<1>(); }
inline int64_t BrivValue::as_int() const { return get<2>(); }
inline uint64_t BrivValue::as_uint() const { return get<3>(); }
inline double BrivValue::as_float() const { return get<4>(); }
inline const std::string& BrivValue::as_text() const { return get<5>(); }
inline const BrivValue::Bytes& BrivValue::as_binary() const { return get<6>(); }
inline const BrivValue::Array& BrivValue::as_array() const { return get<7>(); }
inline BrivValue::Array& BrivValue::as_array() { return get<7>(); }
inline const BrivValue::Object& BrivValue::as_object() const { return *get<8>().map; }
inline BrivValue::Object& BrivValue::as_object() { return *get<8>().map; }
inline const BrivValue::Ref& BrivValue::as_ref() const { return get<9>(); }

// True when `text` displays in quotes (see BrivValue::write_display).
bool display_needs_quotes(std::string_view text);

}  // namespace brivak
