#pragma once

#include "PluginInterface.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>

// The body of a double of an outside plug-in. A test steers it per request through a directive
// text carried in a field of the family request (which field is the family's, see its header):
//
//   "double:" followed by comma-separated items, for example "double:worker,status=2".
//
//   status=N   answer with status N and no response bytes (N = 0 keeps the normal answer)
//   garbage    answer with status 0 and bytes that do not parse as the family's response
//   twice      give the answer two times
//   push=N     first push N notifications under the family's push id (families that have one)
//   worker     emit everything from a worker thread of the double's own
//   later      emit everything from the event loop, after processRequest has returned
//   delay=MS   the same, MS milliseconds later
//   crash      write through a null pointer inside processRequest
//   doublefree free a block too big for the per-thread cache twice inside processRequest: glibc
//              notices inside free(), with the heap's lock held, and aborts
//   globalinfo first log "<TAG>" GlobalInfo sdkPid N, with the process id the agent offers now
//
// Without directives the family's normal answer is given at once, inside processRequest. A
// request that does not parse, or that names no command, is answered with status 1 and no bytes.
//
// Armed at initialize through the environment, with PREFIX = KRVA_DOUBLE_<TAG>:
//
//   PREFIX_INIT_THROW=text       initialize throws std::runtime_error(text)
//   PREFIX_UNINIT_BLOCK=seconds  uninitialize blocks the calling thread that long (fractions
//                                allowed, e.g. 0.45)
//
// Both log "<TAG>" initialized / uninitialized at debug level in the category "krva.double".
class DoublePlugin : public QObject, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(PluginInterface)
public:
    QString name() const override;
    QObject* object() override;
    void initialize(GlobalInfo* globalInfo) override;
    void uninitialize() override;
    void processRequest(const QByteArray& data, int callId) override;

signals:
    void pushData(int callId, int status, QByteArray data);

protected:
    explicit DoublePlugin(const QString& tag, QObject* parent = nullptr);

    // The family's normal answer to the request and the directive text found in it; false when
    // the bytes are no request of the family or name no command.
    virtual bool answerRequest(const QByteArray& request, QString* directives, QByteArray* response) const = 0;
    // The family's push id, 0 when it has none.
    virtual int pushId() const { return 0; }
    // The body of the index-th pushed notification, from 1.
    virtual QByteArray notification(int index) const;

private:
    struct Answer
    {
        int callId;
        int status;
        QByteArray data;
    };

    void deliver(const QList<Answer>& answers);

    QString m_tag;
    GlobalInfo* m_globalInfo = nullptr;
    int m_uninitBlockMs = 0;
    QList<QPointer<QThread>> m_workers;
};
