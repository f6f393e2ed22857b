/*
 * Turns a directive text found in a request into a chosen way of answering it. processRequest has
 * the subclass's answerRequest produce the normal response and the directive text, parses the
 * text, and builds one ordered list of pushes and answers. That list goes through deliver at once,
 * from a timer or from a worker thread, and leaves as pushData signals. initialize comes first,
 * since it stores the GlobalInfo pointer and the blocking time that later calls use; uninitialize
 * joins the workers that are still running.
 */
#include "DoublePlugin.h"

#include <QLoggingCategory>
#include <QTimer>

#include <cstdlib>
#include <stdexcept>

namespace {

Q_LOGGING_CATEGORY(lcDouble, "krva.double")

constexpr int StatusInvalidRequest = 1;

// Field 1, length-delimited, announcing five bytes that never come: no family response parses.
const QByteArray GarbageResponse = QByteArray::fromHex("0a05ff");

// The defaults describe an undisturbed request: status 0, no pushes, and one answer given inside
// processRequest.
struct Directives
{
    int status = 0;
    int pushes = 0;
    bool garbage = false;
    bool twice = false;
    bool worker = false;
    int laterMs = -1; // below 0: answer inside processRequest
    bool crash = false;
    bool doubleFree = false;
    bool globalInfo = false;

    // Text without the prefix gives the defaults, and unknown items are skipped. For
    // "double:worker,status=2" the prefix is cut off, the rest splits into "worker" and
    // "status=2", and the result has worker true and status 2. A number that does not parse
    // becomes 0.
    static Directives parse(const QString& text)
    {
        Directives result;
        const QString prefix = QStringLiteral("double:");
        if (!text.startsWith(prefix))
            return result;
        const QStringList items = text.mid(prefix.size()).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& item : items) {
            const QString key = item.section(QLatin1Char('='), 0, 0).trimmed();
            const QString value = item.section(QLatin1Char('='), 1).trimmed();
            if (key == QLatin1String("status"))
                result.status = value.toInt();
            else if (key == QLatin1String("push"))
                result.pushes = value.toInt();
            else if (key == QLatin1String("garbage"))
                result.garbage = true;
            else if (key == QLatin1String("twice"))
                result.twice = true;
            else if (key == QLatin1String("worker"))
                result.worker = true;
            else if (key == QLatin1String("later"))
                result.laterMs = 0;
            else if (key == QLatin1String("delay"))
                result.laterMs = value.toInt();
            else if (key == QLatin1String("crash"))
                result.crash = true;
            else if (key == QLatin1String("doublefree"))
                result.doubleFree = true;
            else if (key == QLatin1String("globalinfo"))
                result.globalInfo = true;
        }
        return result;
    }
};

// A real fault, also in sanitizer builds, whose null-pointer check would otherwise end the process
// with an ordinary exit status.
__attribute__((no_sanitize("undefined"))) void crashNow()
{
    // Read through a volatile pointer so that the compiler cannot turn the write into a trap.
    volatile int* volatile target = nullptr;
    *target = 1;
}

void freeTwice()
{
    // The volatile pointer is read anew for each free, so the compiler cannot match the allocation
    // with a free and drop the pair.
    void* volatile block = std::malloc(2000);
    std::free(block);
    std::free(block);
}

} // namespace

DoublePlugin::DoublePlugin(const QString& tag, QObject* parent)
    : QObject(parent)
    , m_tag(tag)
{
}

QString DoublePlugin::name() const
{
    return m_tag;
}

QObject* DoublePlugin::object()
{
    return this;
}

void DoublePlugin::initialize(GlobalInfo* globalInfo)
{
    // Kept as a bare pointer and read again in processRequest, so the object must outlive the
    // requests.
    m_globalInfo = globalInfo;
    const QByteArray prefix = "KRVA_DOUBLE_" + m_tag.toLatin1();
    const QString failure = qEnvironmentVariable(QByteArray(prefix + "_INIT_THROW").constData());
    if (!failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    // Seconds become whole milliseconds: "0.45" gives 450. An unset variable converts to 0, which
    // means no blocking.
    m_uninitBlockMs = qRound(qEnvironmentVariable(QByteArray(prefix + "_UNINIT_BLOCK").constData()).toDouble() * 1000);
    qCDebug(lcDouble) << m_tag << "initialized";
}

void DoublePlugin::uninitialize()
{
    // A running worker still uses this object in deliver, so it has to end first. Entries whose
    // thread object is already deleted have become null and are skipped.
    for (const QPointer<QThread>& worker : qAsConst(m_workers)) {
        if (worker)
            worker->wait();
    }
    m_workers.clear();
    if (m_uninitBlockMs > 0)
        QThread::msleep(static_cast<unsigned long>(m_uninitBlockMs));
    qCDebug(lcDouble) << m_tag << "uninitialized";
}

void DoublePlugin::processRequest(const QByteArray& data, int callId)
{
    QString directiveText;
    QByteArray response;
    if (!answerRequest(data, &directiveText, &response)) {
        emit pushData(callId, StatusInvalidRequest, QByteArray());
        return;
    }

    const Directives directives = Directives::parse(directiveText);
    if (directives.crash)
        crashNow();
    if (directives.doubleFree)
        freeTwice();
    if (directives.globalInfo && m_globalInfo)
        qCDebug(lcDouble) << m_tag << "GlobalInfo sdkPid" << m_globalInfo->sdkPid();

    // The order matters when items are combined: status empties the response and garbage then
    // fills it, so "status=2,garbage" gives status 2 together with the garbage bytes.
    int status = 0;
    if (directives.status != 0) {
        status = directives.status;
        response.clear();
    }
    if (directives.garbage)
        response = GarbageResponse;

    // Pushes precede the answer. With a push id, "push=2,twice" yields four entries: notifications
    // 1 and 2, then the same answer two times.
    QList<Answer> answers;
    if (pushId() != 0) {
        for (int index = 1; index <= directives.pushes; ++index)
            answers.append({pushId(), 0, notification(index)});
    }
    answers.append({callId, status, response});
    if (directives.twice)
        answers.append({callId, status, response});

    if (directives.worker) {
        // The list is captured by value because processRequest returns while the thread may still
        // be running.
        QThread* worker = QThread::create([this, answers] { deliver(answers); });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // Drops the entries of workers already deleted, so the list does not grow with the number
        // of requests.
        m_workers.removeAll(QPointer<QThread>());
        m_workers.append(worker);
        worker->start();
    } else if (directives.laterMs >= 0) {
        // Having this as context drops the pending answer if the plug-in is destroyed first. A
        // delay of 0 still waits for the event loop.
        QTimer::singleShot(directives.laterMs, this, [this, answers] { deliver(answers); });
    } else {
        deliver(answers);
    }
}

QByteArray DoublePlugin::notification(int) const
{
    return QByteArray();
}

// Emits in the calling thread, which is the worker's own under the worker directive.
void DoublePlugin::deliver(const QList<Answer>& answers)
{
    for (const Answer& answer : answers)
        emit pushData(answer.callId, answer.status, answer.data);
}
