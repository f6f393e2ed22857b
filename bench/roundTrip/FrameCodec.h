#pragma once

#include <QByteArray>
#include <QString>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The link's frame: base64 of the UTF-8 JSON text under AES-256-CBC with PKCS#7 fill, with the
// link's fixed key and IV. Built on OpenSSL rather than on the agent's own cipher, so that the
// benchmark does not measure the agent with its own code. Each direction keeps one context, keyed
// once.
class FrameCodec
{
public:
    FrameCodec();
    ~FrameCodec();
    FrameCodec(const FrameCodec&) = delete;
    FrameCodec& operator=(const FrameCodec&) = delete;

    QString encode(const QByteArray& text);
    // False when the frame is not a cipher text of the link (wrong length or fill).
    bool decode(const QString& frame, QByteArray* text);

private:
    EVP_CIPHER_CTX* m_encryption;
    EVP_CIPHER_CTX* m_decryption;
};
