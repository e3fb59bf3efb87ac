// orvane.json: JSON text to Lua values and back, over RapidJSON.
//
// Decoding parses the whole text into a RapidJSON document first (iterative
// parsing, so deep nesting cannot overflow the C stack; the depth limit is
// checked while parsing), then builds the Lua values from it. Encoding walks
// the Lua value into a RapidJSON writer. In both, the C++ objects live in a
// Lua userdata whose __gc destroys them: a Lua error (out of memory, a value
// that cannot be encoded) then unwinds past no C++ destructor.
//
// Arrays and objects: a decoded array carries the metatable json.array, so
// that an empty array stays an array when encoded again. When encoding, a
// table with that metatable is an array, one with json.object an object;
// any other table is an array when its keys are exactly 1..n (n >= 1), and
// an object otherwise (string keys, and integer keys written as text). An
// empty plain table is an object. JSON null is json.null (a light userdata).
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <lua.hpp>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int DEFAULT_MAX_DEPTH = 128;
constexpr const char *DOCUMENT_META = "orvane.json.document";
constexpr const char *ENCODER_META = "orvane.json.encoder";
constexpr const char *ARRAY_KEY = "orvane.json.array";
constexpr const char *OBJECT_KEY = "orvane.json.object";

using Document = rapidjson::Document;
using Value = rapidjson::Value;

// Forwards the parser's events to the document and stops the parse once
// containers nest deeper than allowed.
struct depth_limited {
  Document &doc;
  int max_depth;
  int depth = 0;
  bool too_deep = false;

  bool Null() { return doc.Null(); }
  bool Bool(bool b) { return doc.Bool(b); }
  bool Int(int i) { return doc.Int(i); }
  bool Uint(unsigned u) { return doc.Uint(u); }
  bool Int64(int64_t i) { return doc.Int64(i); }
  bool Uint64(uint64_t u) { return doc.Uint64(u); }
  bool Double(double d) { return doc.Double(d); }
  bool RawNumber(const char *s, rapidjson::SizeType n, bool copy) { return doc.RawNumber(s, n, copy); }
  bool String(const char *s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
  bool Key(const char *s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
  bool enter() {
    if (++depth > max_depth) too_deep = true;
    return !too_deep;
  }
  bool StartObject() { return enter() && doc.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { depth--; return doc.EndObject(n); }
  bool StartArray() { return enter() && doc.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { depth--; return doc.EndArray(n); }
};

// Populate() hands the document to this generator as the parser's handler.
struct parse_text {
  const char *text;
  size_t len;
  int max_depth;
  bool too_deep = false;
  rapidjson::ParseResult result;

  bool operator()(Document &doc) {
    depth_limited handler{doc, max_depth};
    rapidjson::MemoryStream ms(text, len);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                               rapidjson::kParseValidateEncodingFlag;
    result = reader.Parse<flags>(is, handler);
    too_deep = handler.too_deep;
    // The stream reads a zero byte where the text ends: one inside the text
    // must not end it early.
    if (!result.IsError() && ms.Tell() < len) result.Set(rapidjson::kParseErrorDocumentRootNotSingular, ms.Tell());
    return !result.IsError();
  }
};

int document_gc(lua_State *L) {
  static_cast<Document *>(luaL_checkudata(L, 1, DOCUMENT_META))->~Document();
  return 0;
}

int max_depth_arg(lua_State *L, int index) {
  lua_Integer depth = luaL_optinteger(L, index, DEFAULT_MAX_DEPTH);
  luaL_argcheck(L, depth >= 1 && depth <= 10000, index, "depth must be from 1 to 10000");
  return int(depth);
}

// Pushes the Lua value of v; arrays get the array metatable (at `meta`).
void push_value(lua_State *L, const Value &v, int meta) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      lua_pushlightuserdata(L, nullptr);
      return;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      lua_pushboolean(L, v.GetBool());
      return;
    case rapidjson::kNumberType:
      if (v.IsInt64()) lua_pushinteger(L, lua_Integer(v.GetInt64()));
      else lua_pushnumber(L, v.GetDouble());  // beyond int64, or written with a fraction or exponent
      return;
    case rapidjson::kStringType:
      lua_pushlstring(L, v.GetString(), v.GetStringLength());
      return;
    case rapidjson::kArrayType: {
      luaL_checkstack(L, 4, "json: nesting too deep");
      lua_createtable(L, int(v.Size()), 0);
      lua_Integer i = 1;
      for (const Value &e : v.GetArray()) {
        push_value(L, e, meta);
        lua_rawseti(L, -2, i++);
      }
      lua_pushvalue(L, meta);
      lua_setmetatable(L, -2);
      return;
    }
    case rapidjson::kObjectType:
      luaL_checkstack(L, 4, "json: nesting too deep");
      lua_createtable(L, 0, int(v.MemberCount()));
      for (const auto &m : v.GetObject()) {
        lua_pushlstring(L, m.name.GetString(), m.name.GetStringLength());
        push_value(L, m.value, meta);
        lua_rawset(L, -3);
      }
      return;
  }
}

// decode(text [, max_depth]) -> value, or nil and "message at character N"
// (N counts bytes from 1) for text that is not JSON.
int ldecode(lua_State *L) {
  size_t len;
  const char *text = luaL_checklstring(L, 1, &len);
  int max_depth = max_depth_arg(L, 2);
  lua_settop(L, 2);
  lua_getfield(L, LUA_REGISTRYINDEX, ARRAY_KEY);  // 3: the array metatable
  auto *doc = static_cast<Document *>(lua_newuserdatauv(L, sizeof(Document), 0));
  new (doc) Document();
  luaL_setmetatable(L, DOCUMENT_META);
  parse_text parse{text, len, max_depth, false, {}};
  doc->Populate(parse);
  if (parse.result.IsError()) {
    size_t at = parse.result.Offset() + 1;
    doc->~Document();  // the memory goes back now, not at the next collection
    new (doc) Document();
    lua_pushnil(L);
    if (parse.too_deep) lua_pushfstring(L, "too deeply nested (more than %d levels) at character %d", max_depth, int(at));
    else {
      // RapidJSON's messages end with a full stop; the position follows here.
      const char *why = rapidjson::GetParseError_En(parse.result.Code());
      size_t n = strlen(why);
      if (n > 0 && why[n - 1] == '.') n--;
      lua_pushlstring(L, why, n);
      lua_pushfstring(L, " at character %d", int(at));
      lua_concat(L, 2);
    }
    return 2;
  }
  push_value(L, *doc, 3);
  return 1;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                 rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

struct encoder {
  rapidjson::StringBuffer out;
  Writer writer{out};
  int max_depth;
};

int encoder_gc(lua_State *L) {
  static_cast<encoder *>(luaL_checkudata(L, 1, ENCODER_META))->~encoder();
  return 0;
}

// The metatable at `index` is the one stored in the registry under key.
bool has_meta(lua_State *L, int index, const char *key) {
  if (!lua_getmetatable(L, index)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

// The length n when the table's keys are exactly 1..n, else -1 (0: empty).
lua_Integer sequence_length(lua_State *L, int index) {
  lua_Integer count = 0, max = 0;
  lua_pushnil(L);
  while (lua_next(L, index)) {
    lua_pop(L, 1);
    if (!lua_isinteger(L, -1)) {
      lua_pop(L, 1);
      return -1;
    }
    lua_Integer k = lua_tointeger(L, -1);
    if (k < 1) {
      lua_pop(L, 1);
      return -1;
    }
    if (k > max) max = k;
    count++;
  }
  return max == count ? count : -1;
}

void encode_value(lua_State *L, encoder *e, int index, int depth);

void encode_array(lua_State *L, encoder *e, int index, lua_Integer n, int depth) {
  e->writer.StartArray();
  for (lua_Integer i = 1; i <= n; i++) {
    lua_rawgeti(L, index, i);
    encode_value(L, e, lua_gettop(L), depth);
    lua_pop(L, 1);
  }
  e->writer.EndArray();
}

void encode_object(lua_State *L, encoder *e, int index, int depth) {
  e->writer.StartObject();
  lua_pushnil(L);
  while (lua_next(L, index)) {
    int key = lua_gettop(L) - 1;
    if (lua_type(L, key) == LUA_TSTRING) {
      size_t len;
      const char *s = lua_tolstring(L, key, &len);
      if (!e->writer.Key(s, rapidjson::SizeType(len))) luaL_error(L, "json: invalid UTF-8 in a key");
    } else if (lua_isinteger(L, key)) {
      char text[24];
      int len = snprintf(text, sizeof(text), "%" PRId64, int64_t(lua_tointeger(L, key)));
      e->writer.Key(text, rapidjson::SizeType(len));
    } else {
      luaL_error(L, "json: can't encode a table key of type %s", luaL_typename(L, key));
    }
    encode_value(L, e, key + 1, depth);
    lua_pop(L, 1);
  }
  e->writer.EndObject();
}

void encode_value(lua_State *L, encoder *e, int index, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      e->writer.Null();
      return;
    case LUA_TBOOLEAN:
      e->writer.Bool(lua_toboolean(L, index));
      return;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        e->writer.Int64(int64_t(lua_tointeger(L, index)));
      } else {
        double d = lua_tonumber(L, index);
        if (!std::isfinite(d)) luaL_error(L, "json: can't encode NaN or infinity (not JSON numbers)");
        e->writer.Double(d);
      }
      return;
    case LUA_TSTRING: {
      size_t len;
      const char *s = lua_tolstring(L, index, &len);
      if (len > rapidjson::SizeType(-1)) luaL_error(L, "json: string too long");
      if (!e->writer.String(s, rapidjson::SizeType(len))) luaL_error(L, "json: invalid UTF-8 in a string");
      return;
    }
    case LUA_TLIGHTUSERDATA:
      if (lua_touserdata(L, index) == nullptr) {
        e->writer.Null();
        return;
      }
      break;
    case LUA_TTABLE: {
      if (++depth > e->max_depth)
        luaL_error(L, "json: too deeply nested (more than %d levels), or a table that contains itself", e->max_depth);
      luaL_checkstack(L, 4, "json: nesting too deep");
      if (has_meta(L, index, ARRAY_KEY)) return encode_array(L, e, index, lua_Integer(lua_rawlen(L, index)), depth);
      if (has_meta(L, index, OBJECT_KEY)) return encode_object(L, e, index, depth);
      lua_Integer n = sequence_length(L, index);
      if (n > 0) return encode_array(L, e, index, n, depth);
      return encode_object(L, e, index, depth);
    }
    default:
      break;
  }
  luaL_error(L, "json: can't encode a %s value", luaL_typename(L, index));
}

// encode(value [, max_depth]) -> JSON text. Raises for what JSON cannot
// hold: functions, userdata, NaN and infinities, keys that are neither
// strings nor integers, strings that are not UTF-8, and nesting beyond
// max_depth (which also catches a table that contains itself).
int lencode(lua_State *L) {
  luaL_checkany(L, 1);
  int max_depth = max_depth_arg(L, 2);
  lua_settop(L, 1);
  auto *e = static_cast<encoder *>(lua_newuserdatauv(L, sizeof(encoder), 0));
  new (e) encoder();
  luaL_setmetatable(L, ENCODER_META);
  e->max_depth = max_depth;
  encode_value(L, e, 1, 0);
  lua_pushlstring(L, e->out.GetString(), e->out.GetSize());
  return 1;
}

// Sets a table's metatable to the one stored under key; a new table without
// an argument.
int mark(lua_State *L, const char *key) {
  if (lua_isnoneornil(L, 1)) lua_newtable(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  lua_setmetatable(L, 1);
  return 1;
}

int larray(lua_State *L) { return mark(L, ARRAY_KEY); }
int lobject(lua_State *L) { return mark(L, OBJECT_KEY); }

void new_meta(lua_State *L, const char *name, lua_CFunction gc) {
  luaL_newmetatable(L, name);
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_json(lua_State *L) {
  new_meta(L, DOCUMENT_META, document_gc);
  new_meta(L, ENCODER_META, encoder_gc);
  const luaL_Reg funcs[] = {
      {"decode", ldecode},
      {"encode", lencode},
      {"array", larray},
      {"object", lobject},
      {nullptr, nullptr},
  };
  luaL_newlib(L, funcs);
  luaL_newmetatable(L, ARRAY_KEY);
  lua_pushliteral(L, "array");
  lua_setfield(L, -2, "__name");
  lua_setfield(L, -2, "array_mt");
  luaL_newmetatable(L, OBJECT_KEY);
  lua_pushliteral(L, "object");
  lua_setfield(L, -2, "__name");
  lua_setfield(L, -2, "object_mt");
  lua_pushlightuserdata(L, nullptr);
  lua_setfield(L, -2, "null");
  lua_pushinteger(L, DEFAULT_MAX_DEPTH);
  lua_setfield(L, -2, "max_depth");
  return 1;
}
