// Object records of the on-card format at the byte level: the layout of each object kind, length
// prefixes, expansion of records written under an older layout, encoding and decoding of attributes, and
// the plan of card commands that turns one record into another so that a torn change leaves a file that
// reads as the old record, the new one, or (inside a guard) as no record at all.
//
// Pure and self-contained: attributes travel as plain {type, bytes} views, buffers are the caller's.
#pragma once
#include <cstdint>

// One item of a kind's layout: size -1 marks a variable item (length prefix, then the value); a list ends
// with size 0. The type FORMAT5_FLAG_WORD stands for the u16 BE flag word.
struct Format5LayoutItem {
  int32_t size;
  uint32_t type;
};
constexpr uint32_t FORMAT5_FLAG_WORD = 0xFFFFFFFFU;

// A template as the codec sees it: the first value of a type counts. A BOOL or LONG value is taken as
// 1 byte (non-zero: 1) or 4 bytes in host order; anything else counts as 0.
struct Format5Value {
  uint32_t type;
  const uint8_t* value;
  int32_t length;
};
struct Format5Values {
  const Format5Value* items;
  int32_t count;
};

// Results (PKCS#11 values).
enum : int32_t {
  FORMAT5_OK = 0,
  FORMAT5_HOST_MEMORY = 0x02,
  FORMAT5_TYPE_INVALID = 0x12,
  FORMAT5_DEVICE_ERROR = 0x30,
  FORMAT5_TEMPLATE_INCOMPLETE = 0xD0,
};

// The layout of a kind 0-7, null for any other.
const Format5LayoutItem* format5KindLayout(int32_t kind);

// Length prefixes: one byte for 0-254, else FF and a u16 BE length. PutLength writes when `out` is given
// and returns the prefix size (1 or 3; -1 for a length outside 0-0xFFFF). GetLength returns the prefix
// size, or -1 when fewer bytes are available than the prefix needs.
int32_t format5PutLength(uint8_t* out, int32_t length);
int32_t format5GetLength(const uint8_t* bytes, int32_t available, int32_t* length);
int32_t format5GetLengthAny(const uint8_t* bytes, int32_t* length);

// Expansion of a stored record against its layout. ExpandedSize checks the record (0 or 0x30) and gives
// the length it has once the items missing at its end get their defaults; ExpandInto writes the expanded
// record into `out` (room for that length; may be `record` itself).
int32_t format5ExpandedSize(const Format5LayoutItem* layout, const uint8_t* record, int32_t length,
                            int32_t* expandedLength);
void format5ExpandInto(const Format5LayoutItem* layout, const uint8_t* record, int32_t length, uint8_t* out);
// True when the record expands.
bool format5RecordExpands(const Format5LayoutItem* layout, const uint8_t* record, int32_t length);

// Encoding a record whose attributes come from `values` when present there, else from the expanded old
// record (none when creating; then every item must be present but CKA_VALUE_LEN and the two key
// references, else 0xD0). Size first, then the bytes into `out` (room for the size).
int32_t format5RecordSize(int32_t kind, const uint8_t* old, int32_t oldLength, const Format5Values* values,
                          int32_t* size);
int32_t format5EncodeRecord(int32_t kind, const uint8_t* old, int32_t oldLength, const Format5Values* values,
                            uint8_t* out, int32_t* outLength);

// Answers of one attribute.
enum : int32_t { FORMAT5_ANSWER_ULONG = 1, FORMAT5_ANSWER_BOOL = 2, FORMAT5_ANSWER_BYTES = 3, FORMAT5_ANSWER_MECHANISMS = 4 };
struct Format5Answer {
  int32_t kind;          // FORMAT5_ANSWER_*
  uint32_t ulong;        // ULONG and BOOL
  const uint8_t* bytes;  // BYTES: into the record or `scratch`; MECHANISMS: the stored u32 LE numbers
  int32_t length;
  uint8_t scratch[8];    // a decoded CK_DATE
};
// A flag attribute's bit of the flag word, 0 for any other type.
uint16_t format5FlagBit(uint32_t type);
// True when `type` is a flag attribute; *value gets its bit of the word.
bool format5ReadFlagAttr(uint16_t flagWord, uint32_t type, bool* value);
// One attribute of an expanded record of `kind`: 0, 0x12 for a type the layout does not hold, 0x30 for a
// record that does not match the layout.
int32_t format5DecodeAttr(int32_t kind, const uint8_t* record, int32_t length, uint32_t type, Format5Answer* answer);

// CK_DATE text and day numbers (days since 1970-01-01): 1970-01-01 to 2149-06-05 map to 0-0xFFFE, any
// other value (or a text that is no valid date) to 0xFFFF. DayToDate gives false for 0xFFFF.
uint16_t format5DateToDay(const uint8_t* text, int32_t length);
bool format5DayToDate(uint16_t day, uint8_t out[8]);

// ---- the write plan ----
// Offset of the layout's first length prefix (where the guard goes), -1 for an unknown kind.
int32_t format5GuardOffset(int32_t kind);
// Spans longer than this are written under a guard.
constexpr int32_t FORMAT5_SPAN_MAX = 240;
constexpr int32_t FORMAT5_CREATE_MAX = 300;
constexpr int32_t FORMAT5_PLAN_MAX = 5;
extern const uint8_t kFormat5Guard[3];

enum : int32_t { FORMAT5_STEP_WRITE = 1, FORMAT5_STEP_RESIZE = 2 };
// WRITE: `length` bytes of `data` (into the new record or kFormat5Guard) at `offset`; RESIZE: the file
// becomes `length` bytes (zero-extended or cut), in place.
struct Format5Step {
  int32_t op;
  int32_t offset;
  int32_t length;
  const uint8_t* data;
};
// The commands turning file bytes `old` into `next` (an encoding over the expanded `old`): the number of
// steps (0 when equal), or -1 for bad arguments. `steps` has room for FORMAT5_PLAN_MAX.
int32_t format5PlanRewrite(int32_t kind, const uint8_t* old, int32_t oldLength, const uint8_t* next,
                           int32_t nextLength, Format5Step* steps);
// Applies one step to a file image of capacity `capacity` (tests and the fuzz target): false when it does
// not fit.
bool format5ApplyStep(uint8_t* file, int32_t* length, int32_t capacity, const Format5Step* step);
