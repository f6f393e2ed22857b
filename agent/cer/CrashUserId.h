#pragma once

#include <cstddef>
#include <string>

// The id that names the machine and its user in a crash report without revealing them:
// "P&V&U", each part the SHA-256 digest (64 upper-case hex characters) of one local fact, or
// "UNKNOWN" when the fact cannot be read. P: the product id, every byte as stored; V: the
// volume serial number, four bytes, least significant first; U: the logon user name "host\user"
// in UTF-16LE, without terminator. Between 23 and 194 characters.

// Writes the id with its NUL into `buffer` and returns `size`. When `buffer` is null or `size`
// is below 256, writes nothing and returns 256, the size needed.
int crashUserId(char* buffer, int size);

std::string productIdHash();
std::string volumeSerialHash();
std::string userNameHash();

// SHA-256 of the bytes as 64 upper-case hexadecimal characters.
std::string sha256Hex(const unsigned char* data, std::size_t size);

// Two characters per byte, high four bits first; a non-empty `separator` goes between bytes.
std::string hexEncode(const unsigned char* data, std::size_t size, const char* separator = nullptr);

// "0" to "9" and "A" to "F" for the low four bits of `value`.
char hexDigit(unsigned value);
