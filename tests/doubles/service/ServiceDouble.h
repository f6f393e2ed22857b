#pragma once

#include "ConnectionWatch.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A stand-in for the local licensing service: a WebSocket server on 127.0.0.1 at
// "/agent/v1/connect/" that speaks the agent's frame form (base64 of AES-256-CBC, PKCS#7, under
// the shared key and IV texts), one client at a time.
//
// Written directly over TCP rather than with QWebSocketServer, which answers every ping itself:
// this double can stop answering them, to let a client's pong time-out run out.
//
// It records what it receives (decrypted texts, raw frame texts, pings, the close code) and how
// each connection ended (a reset by the client, or not), sends requests (encrypted) or raw frame
// texts (unchanged), and closes or drops the connection on demand. A second client while one is connected is turned away with HTTP 503; a wrong path
// gets 404.
class ServiceDouble : public QObject
{
    Q_OBJECT

public:
    static const char* const Path; // "/agent/v1/connect/"

    explicit ServiceDouble(QObject* parent = nullptr);
    ~ServiceDouble() override;

    // Listens on 127.0.0.1; port 0 takes a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString address() const; // "127.0.0.1:<port>"
    QUrl url() const;        // ws://127.0.0.1:<port>/agent/v1/connect/

    bool hasClient() const; // a client has completed the handshake and is still there
    int connectionCount() const; // handshakes completed so far

    // Pings are answered with a pong carrying their payload unless switched off.
    void setAnswerPings(bool answer);
    bool answersPings() const;
    // The client's Close is answered at once, and the connection ended, unless switched off: the
    // double then goes on reading and sending until closeConnection() answers it.
    void setAnswerClose(bool answer);

    QStringList receivedTexts() const;  // decrypted, in arrival order
    QStringList receivedFrames() const; // the same messages as the frames' own texts
    int pingCount() const;
    int lastCloseCode() const; // from the client's last close frame; -1 before any, 1005 when it had no code
    int resetCount() const;    // connections that the client reset (ECONNRESET, EPIPE) rather than ended
    void clearRecords();       // forgets texts, frames, pings, the close code and the resets

    // False when no client is connected.
    bool sendText(const QString& text);       // encrypted into one frame
    bool sendFrame(const QString& frameText); // sent as it is, e.g. to garble a frame
    // The double's Close; once the client's Close is in as well, the double ends the connection.
    void closeConnection(int code = 1000, const QString& reason = QString());
    void dropConnection(); // abort: no close frame
    // Ends the connection with a TCP reset, as a service that crashes or is killed may: what
    // either side has not yet read is lost.
    void resetConnection();
    // Written as they are, e.g. the head of a frame and less of its payload than it announces.
    // False when no client is connected.
    bool sendBytes(const QByteArray& bytes);

    // While not reading, the double takes nothing more off the connection, with small buffers
    // of its own: what the client sends then backs up, in the end in the client's own write
    // buffer. Reading again delivers what came meanwhile.
    void setReading(bool reading);

    // The frame form of the link.
    static QString encodeFrame(const QString& text);
    static QString decodeFrame(const QString& frameText);

    // The service configuration file under an ALLUSERSPROFILE directory:
    // <dir>/Kestrova/KrvaLicensingService/KrvaLicensingService.data = {"Addr":"<address>"}.
    static QString configFilePath(const QString& allUsersProfile);
    static bool writeConfigFile(const QString& allUsersProfile, const QString& address);
    bool writeConfigFile(const QString& allUsersProfile) const; // with this double's address

signals:
    void clientConnected();
    void clientDisconnected();
    void textReceived(const QString& text);
    void frameReceived(const QString& frameText);
    void pingReceived(int count);
    void closeReceived(int code);

private:
    void onNewConnection();
    void onReadyRead();
    void onClientGone();
    bool handshake();
    void readFrames();
    void deliver(int opCode, const QByteArray& payload);
    void fail();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    ConnectionWatch m_watch;
    QByteArray m_buffer;
    bool m_upgraded = false;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    int m_messageOpCode = 0;
    QByteArray m_message;
    bool m_inMessage = false;

    bool m_reading = true;
    bool m_answerPings = true;
    bool m_answerClose = true;
    int m_connections = 0;
    QStringList m_texts;
    QStringList m_frames;
    int m_pings = 0;
    int m_closeCode = -1;
    int m_resets = 0;
};
