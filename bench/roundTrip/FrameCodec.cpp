/*
 * Encrypts and decrypts whole frames with two long-lived OpenSSL contexts, one per direction. Both
 * directions share transform(), which rewinds the context to the fixed IV, so each frame stands
 * alone. The contexts change with every call, so one codec must not be used from two threads at
 * once.
 */
#include "FrameCodec.h"

#include <openssl/evp.h>

namespace {

const unsigned char Key[] = "7bE41aC90d5F3e28A6c1B9d04eF2a7C3";
const unsigned char Iv[] = "5Dc8A0e3F91b27B6";
constexpr int BlockSize = 16;

EVP_CIPHER_CTX* newContext(int encrypting)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context)
        EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, Key, Iv, encrypting);
    return context;
}

bool transform(EVP_CIPHER_CTX* context, const QByteArray& input, QByteArray* output)
{
    output->clear();
    // Setting the IV alone keeps the key schedule made when the context was created.
    if (!context || EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, Iv, -1) != 1)
        return false;
    // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes of text become 32.
    QByteArray result(input.size() + BlockSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    int written = 0;
    int tail = 0;
    // The final step checks length and padding when decrypting; on failure the output stays empty,
    // as cleared above.
    if (EVP_CipherUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                         input.size())
            != 1
        || EVP_CipherFinal_ex(context, out + written, &tail) != 1)
        return false;
    result.resize(written + tail);
    *output = result;
    return true;
}

} // namespace

FrameCodec::FrameCodec()
    : m_encryption(newContext(1))
    , m_decryption(newContext(0))
{
}

FrameCodec::~FrameCodec()
{
    EVP_CIPHER_CTX_free(m_encryption);
    EVP_CIPHER_CTX_free(m_decryption);
}

QString FrameCodec::encode(const QByteArray& text)
{
    QByteArray cipher;
    transform(m_encryption, text, &cipher);
    return QString::fromLatin1(cipher.toBase64());
}

bool FrameCodec::decode(const QString& frame, QByteArray* text)
{
    return transform(m_decryption, QByteArray::fromBase64(frame.toLatin1()), text);
}
