/*
 * Builds the user id of a crash report from three local facts. Each fact is read through
 * Platform::identityFacts(), brought into a fixed byte form and hashed on its own; crashUserId()
 * joins the three texts with "&". A fact that cannot be read yields a plain word instead of a
 * digest, so the other two parts still count.
 */
#include "CrashUserId.h"

#include "UserIdentity.h"

#include <QByteArray>
#include <QString>

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kNeededSize = 256;
const char kUnknown[] = "UNKNOWN";

} // namespace

char hexDigit(unsigned value)
{
    // The mask lets callers pass a whole byte for its low half: 0xAB becomes 0xB and gives 'B'.
    value &= 0xF;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

std::string hexEncode(const unsigned char* data, std::size_t size, const char* separator)
{
    const bool separated = separator && *separator;
    std::string text;
    // The check for size > 0 keeps size - 1 from wrapping round. Three bytes with a one-character
    // separator reserve 6 + 2 = 8.
    text.reserve(size * 2 + (separated && size > 0 ? (size - 1) * std::strlen(separator) : 0));
    for (std::size_t i = 0; i < size; ++i) {
        if (separated && i > 0)
            text += separator;
        text += hexDigit(data[i] >> 4);
        text += hexDigit(data[i]);
    }
    return text;
}

std::string sha256Hex(const unsigned char* data, std::size_t size)
{
    CryptoPP::SHA256 hash;
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.CalculateDigest(digest, data, size);
    return hexEncode(digest, sizeof digest);
}

std::string productIdHash()
{
    QByteArray bytes;
    if (!Platform::identityFacts().productId(&bytes) || bytes.isEmpty())
        return kUnknown;
    return sha256Hex(reinterpret_cast<const unsigned char*>(bytes.constData()),
                     static_cast<std::size_t>(bytes.size()));
}

std::string volumeSerialHash()
{
    quint32 serial = 0;
    if (!Platform::identityFacts().volumeSerial(&serial))
        return kUnknown;
    // Shifting fixes the byte order whatever the machine's own: 0x1234ABCD is hashed as CD AB 34
    // 12. Another order would change the id.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(serial),
        static_cast<unsigned char>(serial >> 8),
        static_cast<unsigned char>(serial >> 16),
        static_cast<unsigned char>(serial >> 24),
    };
    return sha256Hex(bytes, sizeof bytes);
}

std::string userNameHash()
{
    QString name;
    if (!Platform::identityFacts().userName(&name) || name.isEmpty())
        return kUnknown;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(name.size()) * 2);
    // The low byte of each UTF-16 unit goes first, so "A" contributes 41 00.
    for (const QChar character : name) {
        bytes += static_cast<char>(character.unicode() & 0xFF);
        bytes += static_cast<char>(character.unicode() >> 8);
    }
    return sha256Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int crashUserId(char* buffer, int size)
{
    if (!buffer || size < kNeededSize)
        return kNeededSize;

    const std::string user = userNameHash();
    const std::string volume = volumeSerialHash();
    const std::string product = productIdHash();
    const std::string id = product + '&' + volume + '&' + user;

    // The longest id has 3 * 64 + 2 = 194 characters, so with the 256 bytes demanded above nothing
    // is cut off.
    const std::size_t length = std::min(id.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, id.data(), length);
    buffer[length] = '\0';
    return size;
}
