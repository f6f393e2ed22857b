#include "FrameCodec.h"

FrameCodec::FrameCodec()
    : m_key(QStringLiteral("7bE41aC90d5F3e28A6c1B9d04eF2a7C3").toLocal8Bit())
    , m_iv(QStringLiteral("5Dc8A0e3F91b27B6").toLocal8Bit())
    , m_cipher(QAESEncryption::Aes256, QAESEncryption::Cbc, QAESEncryption::Pkcs7)
{
}

QString FrameCodec::encode(const QString& text)
{
    return QString::fromLatin1(encrypt(text.toUtf8()).toBase64());
}

QString FrameCodec::decode(const QString& frame)
{
    const QByteArray plain = decrypt(QByteArray::fromBase64(frame.toUtf8()));
    // All of it: QString::fromUtf8(QByteArray) would stop at a NUL and drop what follows.
    return QString::fromUtf8(plain.constData(), plain.size());
}

QByteArray FrameCodec::encrypt(const QByteArray& data)
{
    return m_cipher.encode(data, m_key, m_iv);
}

QByteArray FrameCodec::decrypt(const QByteArray& data)
{
    return m_cipher.removePadding(m_cipher.decode(data, m_key, m_iv));
}
