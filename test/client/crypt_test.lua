-- Tests of client.crypt: standard vectors, independent reference
-- implementations written here in Lua, cross-checks against the openssl and
-- sha1sum commands, every error message, and inputs on both sides of the
-- 256-byte result buffers.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"
local crypt = require "client.crypt"
local hex, unhex, bytes = T.hex, T.unhex, T.bytes

-- Lengths around the small-buffer limit and far above it.
local LENGTHS = { 0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 170, 171,
                  192, 255, 256, 257, 300, 511, 512, 513, 1000, 4096, 65537 }

---------------------------------------------------------------------------
-- The library table and its two names
---------------------------------------------------------------------------
do
  local path = package.searchpath("client", package.cpath)
  T.ok(path ~= nil, "client.so is on package.cpath")
  local open = assert(package.loadlib(path, "luaopen_orvane_crypt"))
  local other = open()
  local names = { "hashkey", "randomkey", "desencode", "desdecode", "hexencode", "hexdecode",
                  "hmac64", "hmac64_md5", "dhexchange", "dhsecret", "base64encode",
                  "base64decode", "sha1", "hmac_sha1", "hmac_hash", "xor_str", "setaeskey",
                  "aesencode", "aesdecode" }
  for _, n in ipairs(names) do
    T.eq(type(crypt[n]), "function", "client.crypt." .. n)
    T.ok(rawequal(crypt[n], other[n]), "orvane.crypt." .. n .. " is the same function")
  end
  local count = 0
  for _ in pairs(crypt) do count = count + 1 end
  T.eq(count, 20, "20 fields")
  T.eq(crypt.padding.iso7816_4, 0, "padding.iso7816_4")
  T.eq(crypt.padding.pkcs7, 1, "padding.pkcs7")
  T.eq(math.type(crypt.padding.pkcs7), "integer", "padding modes are integers")
end

---------------------------------------------------------------------------
-- hashkey
---------------------------------------------------------------------------
local function ref_hash(s)
  local h1, h2 = 5381, 0x4E67C6A7
  for i = 1, #s do
    local c = s:byte(i)
    h1 = (h1 + (h1 << 5) + c) & 0xffffffff
    h2 = (h2 ~ (((h2 << 5) + c + (h2 >> 2)) & 0xffffffff)) & 0xffffffff
  end
  return string.pack("<I4I4", h1, h2)
end

T.eq(hex(crypt.hashkey("")), "05150000a7c6674e", "hashkey('')")
T.eq(hex(crypt.hashkey("abc")), "8b5c880ba1179b1a", "hashkey('abc')")
for _, n in ipairs(LENGTHS) do
  local s = bytes(n, n + 7)
  T.eq(crypt.hashkey(s), ref_hash(s), "hashkey of " .. n .. " bytes")
end
T.eq(crypt.hashkey("\200\255"), ref_hash("\200\255"), "bytes above 127 count as 128-255")
T.errlike("^bad argument #1 to '[%w.]*hashkey' %(string expected, got no value%)$", "hashkey()", crypt.hashkey)

---------------------------------------------------------------------------
-- randomkey
---------------------------------------------------------------------------
do
  local zero, wrong_len, distinct, seen = 0, 0, 0, {}
  for _ = 1, 2000 do
    local k = crypt.randomkey()
    if #k ~= 8 then wrong_len = wrong_len + 1 end
    if k == string.rep("\0", 8) then zero = zero + 1 end
    if not seen[k] then distinct = distinct + 1; seen[k] = true end
    local x = 0
    for i = 1, 8 do x = x ~ k:byte(i) end
    if x == 0 and k:byte(1) & 1 == 0 then zero = zero + 1 end
  end
  T.eq(wrong_len, 0, "randomkey is 8 bytes")
  T.eq(zero, 0, "randomkey never all zero (nor XOR 0 without the low bit of byte 0)")
  T.ok(distinct > 1990, "randomkey values differ")
end

---------------------------------------------------------------------------
-- hmac64, hmac64_md5, hmac_hash against an MD5 written here
---------------------------------------------------------------------------
local MD5_K, MD5_S = {}, { 7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21 }
for i = 0, 63 do MD5_K[i] = math.floor(math.abs(math.sin(i + 1)) * 2 ^ 32) & 0xffffffff end

-- MD5's 64 steps over 16 words from the chaining values a, b, c, d.
local function md5_steps(w, a, b, c, d)
  for i = 0, 63 do
    local f, g
    if i < 16 then f, g = (b & c) | (~b & d), i
    elseif i < 32 then f, g = (d & b) | (~d & c), (5 * i + 1) % 16
    elseif i < 48 then f, g = b ~ c ~ d, (3 * i + 5) % 16
    else f, g = c ~ (b | ~d), (7 * i) % 16 end
    f = (f + a + MD5_K[i] + w[g]) & 0xffffffff
    local s = MD5_S[(i // 16) * 4 + i % 4 + 1]
    a, d, c = d, c, b
    b = (b + (((f << s) | (f >> (32 - s))) & 0xffffffff)) & 0xffffffff
  end
  return a, b, c, d
end

local IV = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 }

local function ref_md5(msg)
  local len = #msg
  msg = msg .. "\128" .. string.rep("\0", (55 - len) % 64) .. string.pack("<I8", len * 8)
  local h = { table.unpack(IV) }
  for pos = 1, #msg, 64 do
    local w = {}
    for j = 0, 15 do w[j] = string.unpack("<I4", msg, pos + 4 * j) end
    local a, b, c, d = md5_steps(w, h[1], h[2], h[3], h[4])
    h = { (h[1] + a) & 0xffffffff, (h[2] + b) & 0xffffffff, (h[3] + c) & 0xffffffff,
          (h[4] + d) & 0xffffffff }
  end
  return string.pack("<I4I4I4I4", h[1], h[2], h[3], h[4])
end

T.eq(hex(ref_md5("")), "d41d8cd98f00b204e9800998ecf8427e", "reference MD5('')")
T.eq(hex(ref_md5("abc")), "900150983cd24fb0d6963f7d28e17f72", "reference MD5('abc')")
T.eq(hex(ref_md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0", "reference MD5 of RFC 1321")

local function ref_hmac64(x, y)
  local x0, x1 = string.unpack("<I4I4", x)
  local y0, y1 = string.unpack("<I4I4", y)
  local w = {}
  for i = 0, 15, 4 do w[i], w[i + 1], w[i + 2], w[i + 3] = x1, x0, y1, y0 end
  local a, b, c, d = md5_steps(w, table.unpack(IV))
  return string.pack("<I4I4", c ~ d, a ~ b)
end

local function ref_hmac64_md5(x, y)
  local d = ref_md5(x .. y .. x .. y .. x .. y)
  local a0, a1, b0, b1 = string.unpack("<I4I4I4I4", d)
  return string.pack("<I4I4", a0 ~ b0, a1 ~ b1)
end

for i = 1, 50 do
  local x, y = bytes(8, i), bytes(8, 1000 + i)
  T.eq(crypt.hmac64(x, y), ref_hmac64(x, y), "hmac64 #" .. i)
  T.eq(crypt.hmac64_md5(x, y), ref_hmac64_md5(x, y), "hmac64_md5 #" .. i)
end
for _, f in ipairs({ "hmac64", "hmac64_md5" }) do
  local good = "12345678"
  T.err("Invalid uint64 x", f .. " 7-byte x", crypt[f], "1234567", good)
  T.err("Invalid uint64 x", f .. " 9-byte x, bad y", crypt[f], "123456789", "")
  T.err("Invalid uint64 y", f .. " 9-byte y", crypt[f], good, "123456789")
  T.err("Invalid uint64 y", f .. " empty y", crypt[f], good, "")
end

for _, n in ipairs(LENGTHS) do
  local key, text = bytes(8, n), bytes(n, n + 3)
  T.eq(crypt.hmac_hash(key, text), ref_hmac64(ref_hash(text), key), "hmac_hash of " .. n .. " bytes")
end
T.eq(crypt.hmac_hash("abcdefgh", ""), ref_hmac64(crypt.hashkey(""), "abcdefgh"), "hmac_hash of ''")
for _, k in ipairs({ "", "1234567", "123456789" }) do
  T.err("Invalid uint64 key", "hmac_hash key of " .. #k, crypt.hmac_hash, k, "text")
end

---------------------------------------------------------------------------
-- xor_str
---------------------------------------------------------------------------
T.eq(crypt.xor_str("abc", " "), "ABC", "xor_str('abc', ' ')")
T.eq(crypt.xor_str("", "x"), "", "xor_str('', 'x')")
T.err("Can't xor empty string", "xor_str with empty pad", crypt.xor_str, "abc", "")
for _, n in ipairs(LENGTHS) do
  local data, pad = bytes(n, 5), bytes(n % 13 + 1, 6)
  local want = data:gsub("()(.)", function(i, c)
    local p = pad:byte((i - 1) % #pad + 1)
    return string.char(c:byte() ~ p)
  end)
  T.eq(crypt.xor_str(data, pad), want, "xor_str of " .. n .. " bytes")
end

---------------------------------------------------------------------------
-- DES
---------------------------------------------------------------------------
local DES_KAT = {  -- key, plaintext, ciphertext (single blocks)
  { "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405" },
  { "0e329232ea6d0d73", "8787878787878787", "0000000000000000" },
  { "0101010101010101", "8000000000000000", "95f8a5e5dd31d900" },
  { "0101010101010101", "4000000000000000", "dd7f121ca5015619" },
}
for _, v in ipairs(DES_KAT) do
  local key, pt = unhex(v[1]), unhex(v[2])
  local c = crypt.desencode(key, pt, crypt.padding.pkcs7)
  T.eq(hex(c:sub(1, 8)), v[3], "DES known answer " .. v[1] .. "/" .. v[2])
  T.eq(c:sub(9), crypt.desencode(key, "", crypt.padding.pkcs7), "a whole padding block follows")
  T.eq(crypt.desdecode(key, c, 1), pt, "DES known answer deciphers " .. v[1])
end

do
  local key = unhex("133457799bbcdff1")
  local e0 = crypt.desencode(key, "")
  T.eq(#e0, 8, "desencode('') is one block")
  T.eq(crypt.desencode(key, unhex("8000000000000000"), 1):sub(1, 8), e0,
       "mode 0 pads '' with 80 00 ..")
  T.eq(crypt.desencode(key, "", 1), crypt.desencode(key, string.rep("\8", 8), 1):sub(1, 8),
       "mode 1 pads '' with eight 08")
  T.eq(#crypt.desencode(key, "12345678"), 16, "8-byte text gives 16 bytes")
  T.eq(#crypt.desencode(key, "123456789"), 16, "9-byte text gives 16 bytes")
  for _, mode in ipairs({ 0, 1 }) do
    for _, n in ipairs(LENGTHS) do
      local text = bytes(n, n)
      local c = crypt.desencode(key, text, mode)
      T.eq(#c, (n + 8) & ~7, "desencode length, mode " .. mode .. ", " .. n .. " bytes")
      T.eq(crypt.desdecode(key, c, mode), text, "DES round trip, mode " .. mode .. ", " .. n .. " bytes")
    end
  end
  -- The standard's PKCS#7 with DES-ECB, as openssl enc produces it.
  for _, n in ipairs({ 0, 5, 8, 200, 256, 257, 4099 }) do
    local k, text = bytes(8, 77 + n), bytes(n, 78 + n)
    local out, ok = T.pipe("openssl enc -des-ecb -provider legacy -provider default -K " .. hex(k), text)
    T.ok(ok, "openssl des-ecb runs")
    T.eq(crypt.desencode(k, text, 1), out, "desencode mode 1 equals openssl des-ecb, " .. n .. " bytes")
  end

  T.err("Invalid key size 7, need 8 bytes", "desencode 7-byte key", crypt.desencode, "1234567", "")
  T.err("Invalid key size 9, need 8 bytes", "desdecode 9-byte key, bad text", crypt.desdecode, "123456789", "")
  T.err("Invalid des crypt text length 0", "desdecode ''", crypt.desdecode, key, "")
  T.err("Invalid des crypt text length 7", "desdecode 7 bytes", crypt.desdecode, key, "1234567")
  T.err("Invalid des crypt text length 9", "desdecode 9 bytes, bad mode", crypt.desdecode, key, "123456789", 5)
  T.err("Invalid padding mode 2", "desencode mode 2", crypt.desencode, key, "x", 2)
  T.err("Invalid padding mode -1", "desdecode mode -1", crypt.desdecode, key, e0, -1)
  T.err("Invalid padding mode 4294967296", "mode 2^32", crypt.desencode, key, "x", 1 << 32)
  T.errlike("^bad argument #3 to '[%w.]*desencode' %(number has no integer representation%)$", "mode 1.5",
        crypt.desencode, key, "x", 1.5)

  -- Invalid padding: build last blocks by enciphering chosen 8-byte blocks.
  local function block(h) return crypt.desencode(key, unhex(h), 1):sub(1, 8) end
  local bad = {
    { 1, "0000000000000000" }, { 1, "0102030405060709" }, { 1, "0000000000000303" },
    { 1, "09090909090909ff" }, { 0, "0000000000000000" }, { 0, "4142434445464748" },
    { 0, "4142434481000000" }, { 0, "8000000000000001" },
  }
  for _, b in ipairs(bad) do
    T.err("Invalid des crypt text", "bad padding mode " .. b[1] .. " " .. b[2],
          crypt.desdecode, key, block(b[2]), b[1])
  end
  T.eq(crypt.desdecode(key, block("4142434445464701"), 1), "AB" .. "CDEFG", "a last byte of 1 is valid")
  T.eq(crypt.desdecode(key, block("4142434445808000"), 0), "ABCDE\128", "mode 0 stops at the last 80")
  T.eq(crypt.desdecode(key, block("8000000000000000"), 0), "", "mode 0 whole padding block")
  T.eq(crypt.desdecode(key, block("0808080808080808"), 1), "", "mode 1 whole padding block")
  -- Only the last block's padding is looked at; earlier blocks pass through.
  T.eq(crypt.desdecode(key, block("0000000000000000") .. block("4142434445464701"), 1),
       string.rep("\0", 8) .. "ABCDEFG", "two blocks")
  T.err("Invalid des crypt text", "bad padding after 1000 bytes", crypt.desdecode, key,
        crypt.desencode(key, bytes(1000, 3), 1):sub(1, 1000) .. block("0000000000000000"), 1)
end

---------------------------------------------------------------------------
-- Diffie-Hellman
---------------------------------------------------------------------------
do
  local function u64(n) return string.pack("<i8", n) end
  local P = u64(-59)  -- 2^64 - 59
  T.eq(crypt.dhexchange(u64(1)), u64(5), "dhexchange(1)")
  T.eq(crypt.dhexchange(u64(2)), u64(25), "dhexchange(2)")
  local p = 1
  for k = 1, 27 do
    p = p * 5  -- below 2^63 up to 5^27
    T.eq(crypt.dhexchange(u64(k)), u64(p), "dhexchange(" .. k .. ") is 5^" .. k)
  end
  T.eq(crypt.dhexchange(u64(28)), u64(359414837200037511), "dhexchange(28) wraps modulo P")
  T.eq(hex(crypt.dhexchange(u64((1 << 63) + 12345))), "3eeaeff625c1aa59", "dhexchange of a 64-bit key")
  T.eq(#crypt.dhexchange(string.rep("\255", 8)), 8, "key of all FF accepted")
  local Pminus1 = u64(-60)
  for i = 1, 20 do
    local a, b = crypt.randomkey(), crypt.randomkey()
    local A, B = crypt.dhexchange(a), crypt.dhexchange(b)
    T.eq(crypt.dhsecret(A, b), crypt.dhsecret(B, a), "dhsecret symmetry #" .. i)
    T.eq(crypt.dhsecret(A, Pminus1), u64(1), "Fermat: x^(P-1) = 1, #" .. i)
    T.eq(crypt.dhsecret(A, P), A, "x^P = x, #" .. i)
  end
  T.eq(crypt.dhsecret(u64(-60), u64(1)), u64(-60), "dhsecret(x, 1) = x below P")
  T.eq(crypt.dhsecret(u64(-1), u64(1)), u64(58), "dhsecret(x > P, 1) = x - P")
  T.eq(crypt.dhsecret(P, u64(1)), P, "dhsecret(P, 1) = P unreduced")
  T.eq(crypt.dhsecret(P, u64(2)), u64(0), "P squared is 0 modulo P")

  T.err("Invalid dh uint64 key", "dhexchange 7 bytes", crypt.dhexchange, "1234567")
  T.err("Can't be 0", "dhexchange 0", crypt.dhexchange, u64(0))
  T.err("Invalid uint64 x", "dhsecret 9-byte x", crypt.dhsecret, "123456789", u64(0))
  T.err("Invalid uint64 y", "dhsecret 7-byte y", crypt.dhsecret, u64(1), "1234567")
  T.err("Can't be 0", "dhsecret y 0", crypt.dhsecret, u64(5), u64(0))
  T.err("Can't be 0", "dhsecret x 0", crypt.dhsecret, u64(0), u64(5))
end

---------------------------------------------------------------------------
-- hex
---------------------------------------------------------------------------
T.eq(crypt.hexencode(""), "", "hexencode('')")
T.eq(crypt.hexdecode(""), "", "hexdecode('')")
T.eq(crypt.hexencode("\0\1\15\16\171\255"), "00010f10abff", "hexencode lowercase, leading zeros")
for _, n in ipairs(LENGTHS) do
  local s = bytes(n, 11)
  T.eq(crypt.hexencode(s), hex(s), "hexencode of " .. n .. " bytes")
  T.eq(crypt.hexdecode(hex(s)), s, "hexdecode of " .. 2 * n .. " digits")
end
T.err("Invalid hex text size 3", "hexdecode odd", crypt.hexdecode, "abc")
T.err("Invalid hex text size 513", "hexdecode odd, bad digits", crypt.hexdecode, string.rep("z", 513))
for _, bad in ipairs({ "AB", "0A", "A0", "g0", "0g", "G0", "0G", " 0", "0 ", "/0", ":0", "`0", "0\0" }) do
  T.err("Invalid hex text", "hexdecode " .. string.format("%q", bad), crypt.hexdecode, "00" .. bad)
end
T.err("Invalid hex text", "bad digit after 600 good", crypt.hexdecode, string.rep("0", 600) .. "0X")

---------------------------------------------------------------------------
-- Base64
---------------------------------------------------------------------------
local RFC4648 = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
                  { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } }
for _, v in ipairs(RFC4648) do
  T.eq(crypt.base64encode(v[1]), v[2], "base64encode('" .. v[1] .. "')")
  T.eq(crypt.base64decode(v[2]), v[1], "base64decode('" .. v[2] .. "')")
end
do
  local A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
  local function ref_b64(s)
    local out = {}
    for i = 1, #s, 3 do
      local a, b, c = s:byte(i, i + 2)
      local v = (a << 16) | ((b or 0) << 8) | (c or 0)
      local q = {}
      for j = 1, 4 do q[j] = A:sub((v >> (24 - 6 * j) & 63) + 1, (v >> (24 - 6 * j) & 63) + 1) end
      if not b then q[3], q[4] = "=", "=" elseif not c then q[4] = "=" end
      out[#out + 1] = table.concat(q)
    end
    return table.concat(out)
  end
  for _, n in ipairs(LENGTHS) do
    local s = bytes(n, 21)
    local e = crypt.base64encode(s)
    T.eq(e, ref_b64(s), "base64encode of " .. n .. " bytes")
    T.eq(crypt.base64decode(e), s, "base64decode of " .. #e .. " characters")
  end
end
-- Lenient: characters outside the alphabet are skipped inside and before groups.
T.eq(crypt.base64decode(" Zm9v\nYmFy"), "foobar", "space and line feed skipped")
T.eq(crypt.base64decode("Zm 9v"), "foo", "space inside a group")
T.eq(crypt.base64decode("Zg==Zm8="), "ffo", "two padded groups")
T.eq(crypt.base64decode("Z-m_9v"), "foo", "URL-safe characters skipped")
T.eq(crypt.base64decode("\tZ\128m\0009v"), "foo", "bytes outside '+'..'z' skipped")
-- Strict: groups must complete and padding must sit right.
local BAD64 = { "Zm9vYmFy\n", " ", "Z", "Zm", "Zm9", "Zm9vY", "Zh==", "Zm9=", "Zm==",
                "Z===", "====", "Zg=a", "Z=g=", "=Zg=", "Zm=9", "Zg==Z" }
for _, b in ipairs(BAD64) do
  T.err("Invalid base64 text", "base64decode " .. string.format("%q", b), crypt.base64decode, b)
end
T.err("Invalid base64 text", "bad text of 400 characters", crypt.base64decode,
      string.rep("QUJD", 100) .. "Q")
T.err("Invalid base64 text", "a blank after 400 good characters", crypt.base64decode,
      string.rep("QUJD", 100) .. " ")

---------------------------------------------------------------------------
-- SHA-1 and HMAC-SHA1
---------------------------------------------------------------------------
local SHA1 = {
  { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
  { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
  { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
  { string.rep("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
}
for _, v in ipairs(SHA1) do
  local d = crypt.sha1(v[1])
  T.eq(#d, 20, "sha1 is 20 raw bytes")
  T.eq(hex(d), v[2], "sha1 of " .. #v[1] .. " bytes")
end
for _, n in ipairs({ 55, 56, 57, 63, 64, 65, 119, 120, 128, 257, 65537 }) do
  local s = bytes(n, 31)
  local out = T.pipe("sha1sum", s)
  T.eq(hex(crypt.sha1(s)), out:sub(1, 40), "sha1 of " .. n .. " bytes equals sha1sum")
end

local RFC2202 = {
  { string.rep("\11", 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00" },
  { "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
  { string.rep("\170", 20), string.rep("\221", 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
  { unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), string.rep("\205", 50),
    "4c9007f4026250c6bc8414f9bf50c86c2d7235da" },
  { string.rep("\12", 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04" },
  { string.rep("\170", 80), "Test Using Larger Than Block-Size Key - Hash Key First",
    "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
  { string.rep("\170", 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
    "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
}
for i, v in ipairs(RFC2202) do
  T.eq(hex(crypt.hmac_sha1(v[1], v[2])), v[3], "RFC 2202 HMAC-SHA1 case " .. i)
end
do
  local function openssl_hmac(key, text)
    local out = T.pipe("openssl dgst -sha1 -mac HMAC -macopt hexkey:" .. hex(key), text)
    return out:match("(%x+)%s*$")
  end
  for _, kl in ipairs({ 1, 19, 20, 63, 64, 65, 300 }) do
    local key, text = bytes(kl, kl + 1), bytes(1000, kl + 2)
    T.eq(hex(crypt.hmac_sha1(key, text)), openssl_hmac(key, text),
         "hmac_sha1 with a " .. kl .. "-byte key equals openssl")
  end
  T.eq(crypt.hmac_sha1("", "x"), crypt.hmac_sha1(string.rep("\0", 64), "x"), "empty key is 64 zero bytes")
  local k65 = bytes(65, 4)
  T.eq(crypt.hmac_sha1(k65, "x"), crypt.hmac_sha1(crypt.sha1(k65), "x"), "a 65-byte key is hashed")
  local k64 = bytes(64, 4)
  T.ok(crypt.hmac_sha1(k64, "x") ~= crypt.hmac_sha1(crypt.sha1(k64), "x"), "a 64-byte key is not hashed")
end
T.errlike("^bad argument #2 to '[%w.]*hmac_sha1' %(string expected, got no value%)$", "hmac_sha1 without text",
      crypt.hmac_sha1, "key")

---------------------------------------------------------------------------
-- AES-256
---------------------------------------------------------------------------
T.err("error aes key not set", "aesencode before any key", crypt.aesencode, "x")
T.err("error aes key not set", "aesdecode before any key", crypt.aesdecode, string.rep("x", 16))
T.err("error aes key ", "setaeskey('')", crypt.setaeskey, "")
T.err("error aes laesencode ", "aesencode('')", crypt.aesencode, "")
T.err("error aes laesdecode  ", "aesdecode('')", crypt.aesdecode, "")
do
  local key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
  T.eq(crypt.setaeskey(key), key, "setaeskey returns its argument")
  local pt = unhex("00112233445566778899aabbccddeeff")
  local c = crypt.aesencode(pt)
  T.eq(#c, 32, "a 16-byte input gains a padding block")
  T.eq(hex(c:sub(1, 16)), "8ea2b7ca516745bfeafc49904b496089", "FIPS 197 C.3 AES-256 vector")
  T.eq(c:sub(17), crypt.aesencode(string.rep("\16", 16)):sub(1, 16), "padding block is sixteen 10")
  T.eq(crypt.aesdecode(c), pt, "FIPS 197 vector deciphers")
  local zero_end = string.rep("B", 15) .. "\0"
  T.eq(crypt.aesdecode(crypt.aesencode(zero_end):sub(1, 16)), zero_end, "a last byte of 0 removes nothing")
  T.eq(#crypt.aesencode("x"), 16, "1 byte gives 16")
  T.eq(#crypt.aesencode(string.rep("x", 15)), 16, "15 bytes give 16")
  T.eq(crypt.aesdecode(string.rep("x", 15)), "", "15-byte ciphertext gives ''")
  T.eq(crypt.aesdecode(string.rep("x", 17)), "", "17-byte ciphertext gives ''")
  -- A last byte above the length gives "": one block ending in 0x20.
  local blk = crypt.aesencode(string.rep("A", 15) .. "\32"):sub(1, 16)
  T.eq(crypt.aesdecode(blk), "", "padding byte above the length gives ''")
  -- Only the last byte is looked at: 0x02 after a non-02 byte still strips 2.
  blk = crypt.aesencode(string.rep("A", 15) .. "\2"):sub(1, 16)
  T.eq(crypt.aesdecode(blk), string.rep("A", 14), "only the last padding byte counts")

  for _, n in ipairs(LENGTHS) do
    if n > 0 then
      local text = bytes(n, 40 + n)
      local e = crypt.aesencode(text)
      T.eq(#e, (n & ~15) + 16, "aesencode length of " .. n)
      T.eq(crypt.aesdecode(e), text, "AES round trip of " .. n .. " bytes")
    end
  end
  for _, n in ipairs({ 1, 15, 16, 17, 255, 256, 300, 204799, 204800, 300000 }) do
    local k, text = bytes(32, n), bytes(n, n + 1)
    crypt.setaeskey(k)
    local out, ok = T.pipe("openssl enc -aes-256-ecb -K " .. hex(k), text)
    T.ok(ok, "openssl aes-256-ecb runs")
    local e = crypt.aesencode(text)
    T.eq(e, out, "aesencode equals openssl aes-256-ecb, " .. n .. " bytes")
    T.eq(crypt.aesdecode(e), text, "aesdecode of " .. #e .. " bytes")
  end
  local long = bytes(40, 5)
  crypt.setaeskey(long)
  local with_long = crypt.aesencode("text")
  crypt.setaeskey(long:sub(1, 32))
  T.eq(with_long, crypt.aesencode("text"), "a 40-byte key uses its first 32 bytes")
  crypt.setaeskey("short")
  local with_short = crypt.aesencode("text")
  crypt.setaeskey("short" .. string.rep("\0", 27))
  T.eq(with_short, crypt.aesencode("text"), "a short key is completed with zero bytes")
  local out = T.pipe("openssl enc -aes-256-ecb -K " .. hex("short" .. string.rep("\0", 27)), "text")
  T.eq(with_short, out, "short key cipher equals openssl with the zero-completed key")
end
T.errlike("^bad argument #1 to '[%w.]*aesencode' %(string expected, got no value%)$", "aesencode()", crypt.aesencode)

T.done()
