#pragma once

#include "QAESEncryption.h"

#include <QByteArray>
#include <QString>

// The frame form of the service link, both ways: a text frame holds the base64 (standard
// alphabet, "=" padding) of the AES-256-CBC, PKCS#7 encryption of the text's UTF-8 bytes, under
// fixed key and IV texts that the service shares.
//
// A frame that does not decode is not detected: whatever comes out is the text, NULs and all,
// with invalid UTF-8 as replacement characters, for the receiver to reject.
//
// One codec serves a link for its whole life: its cipher keeps the schedule of the one key.
// Not for use from two threads at once.
class FrameCodec
{
public:
    FrameCodec();

    QString encode(const QString& text);
    QString decode(const QString& frame);
    // The decrypted bytes of a frame, not yet read as UTF-8.
    QByteArray decodeBytes(const QString& frame);
    // Those bytes read as UTF-8, as decode() reads them.
    static QString textOf(const QByteArray& plain);

    QByteArray encrypt(const QByteArray& data);
    QByteArray decrypt(const QByteArray& data);

private:
    // The key and IV texts' bytes in the local 8-bit encoding, as the service takes them.
    const QByteArray m_key;
    const QByteArray m_iv;
    QAESEncryption m_cipher;
};
