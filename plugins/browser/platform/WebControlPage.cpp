#include "WebControlPage.h"

#include "ScriptWindow.h"
#include "WebControl.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

// The DOM event by which the page's own world hands a close request to the scripts of the
// control's world; the page gains nothing by raising it itself but the close of its own window.
const QString closeEvent = QStringLiteral("krva-window-close");
const QString scriptWindowName = QStringLiteral("pageWindow");

// The engine honours a script's window.close() only while the page's history holds one entry.
// The top-level document's close goes to the window's own close path instead, whatever the
// history; nothing else changes for the page.
const char* const mainWorldScript = R"((function () {
    'use strict';
    var dispatch = EventTarget.prototype.dispatchEvent;
    var target = document;
    var Request = Event;
    window.close = function close() { dispatch.call(target, new Request('%1')); };
})();)";

// Runs apart from the page's scripts, which can neither see nor change the web channel.
const char* const controlWorldScript = R"((function () {
    'use strict';
    var pageWindow = null;
    var asked = false;
    document.addEventListener('%1', function () {
        if (pageWindow)
            pageWindow.close();
        else
            asked = true;
    });
    new QWebChannel(qt.webChannelTransport, function (channel) {
        pageWindow = channel.objects.%2;
        if (asked)
            pageWindow.close();
    });
})();)";

// The engine asks for a folder to upload and for a file to save too, in modes it does not name.
constexpr int folderMode = 2;
constexpr int saveMode = 3;

// The picker's name filters for what a file field accepts: MIME types ("image/png"), groups of
// them ("image/*") and file name extensions (".pdf"). As in any browser, the field's list is
// advice: every file can be chosen all the same.
QStringList nameFilters(const QStringList& acceptedTypes)
{
    const QMimeDatabase mimeTypes;
    QStringList patterns;
    for (const QString& type : acceptedTypes) {
        if (type.startsWith(QLatin1Char('.'))) {
            patterns.append(QLatin1Char('*') + type);
        } else if (type.endsWith(QLatin1String("/*"))) {
            const QString group = type.chopped(1);
            for (const QMimeType& mimeType : mimeTypes.allMimeTypes()) {
                if (mimeType.name().startsWith(group, Qt::CaseInsensitive))
                    patterns.append(mimeType.globPatterns());
            }
        } else {
            patterns.append(mimeTypes.mimeTypeForName(type).globPatterns());
        }
    }
    patterns.removeDuplicates();
    if (patterns.isEmpty())
        return {};
    return { WebControlPage::tr("Accepted types (%1)").arg(patterns.join(QLatin1Char(' '))),
             WebControlPage::tr("All files (*)") };
}

QString webChannelSource()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QWebEngineScript documentScript(const QString& name, const QString& source, quint32 worldId)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(worldId);
    script.setRunsOnSubFrames(false);
    return script;
}

} // namespace

WebControlPage::WebControlPage(QWebEngineProfile* profile, WebControl* control, QObject* parent)
    : QWebEnginePage(profile, parent)
    , control(control)
{
    installCloseScripts();
}

void WebControlPage::installCloseScripts()
{
    auto* scriptWindow = new ScriptWindow(this);
    connect(scriptWindow, &ScriptWindow::closeRequested, this, &WebControlPage::closeRequested);
    auto* channel = new QWebChannel(this);
    channel->registerObject(scriptWindowName, scriptWindow);
    setWebChannel(channel, QWebEngineScript::ApplicationWorld);

    scripts().insert(documentScript(QStringLiteral("window-close"),
                                    QString::fromLatin1(mainWorldScript).arg(closeEvent),
                                    QWebEngineScript::MainWorld));
    scripts().insert(documentScript(QStringLiteral("window-close-channel"),
                                    webChannelSource() + QString::fromLatin1(controlWorldScript).arg(closeEvent, scriptWindowName),
                                    QWebEngineScript::ApplicationWorld));
}

void WebControlPage::closeDialogs()
{
    const QList<QPointer<QDialog>> open = dialogs;
    for (const QPointer<QDialog>& dialog : open) {
        if (dialog)
            dialog->reject();
    }
}

void WebControlPage::endDialogs()
{
    dialogsAllowed = false;
    closeDialogs();
}

void WebControlPage::retire()
{
    retired = true;
    endDialogs();
    if (showsDialog())
        connect(this, &WebControlPage::dialogsClosed, this, &QObject::deleteLater);
    else
        deleteLater();
}

bool WebControlPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (retired)
        return false;
    return control->beforeNavigate(url, int(type), isMainFrame);
}

// The dialogs look as the engine's own: its titles, texts, buttons and input field.
QString WebControlPage::dialogTitle(const char* kind) const
{
    return QStringLiteral("Javascript %1 - %2").arg(QLatin1String(kind), url().toString());
}

int WebControlPage::runDialog(QDialog& dialog)
{
    dialogs.append(&dialog);
    const int result = dialog.exec();
    dialogs.removeAll(&dialog);
    if (dialogs.isEmpty())
        emit dialogsClosed();
    return result;
}

void WebControlPage::javaScriptAlert(const QUrl& securityOrigin, const QString& msg)
{
    Q_UNUSED(securityOrigin)
    if (!dialogsAllowed)
        return;
    QMessageBox box(QMessageBox::Information, dialogTitle("Alert"), msg, QMessageBox::Ok, view());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    runDialog(box);
}

bool WebControlPage::javaScriptConfirm(const QUrl& securityOrigin, const QString& msg)
{
    Q_UNUSED(securityOrigin)
    if (!dialogsAllowed)
        return false;
    QMessageBox box(QMessageBox::Information, dialogTitle("Confirm"), msg, QMessageBox::Ok | QMessageBox::Cancel,
                    view());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    runDialog(box);
    return box.standardButton(box.clickedButton()) == QMessageBox::Ok;
}

bool WebControlPage::javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                                      QString* result)
{
    Q_UNUSED(securityOrigin)
    if (!dialogsAllowed)
        return false;
    QInputDialog dialog(view());
    dialog.setWindowTitle(dialogTitle("Prompt"));
    // The label is the buddy of the input field, for which an ampersand marks a mnemonic.
    dialog.setLabelText(QString(msg).replace(QLatin1Char('&'), QLatin1String("&&")));
    if (auto* label = dialog.findChild<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    dialog.setTextEchoMode(QLineEdit::Normal);
    dialog.setTextValue(defaultValue);
    const bool accepted = runDialog(dialog) == QDialog::Accepted;
    if (result)
        *result = accepted ? dialog.textValue() : QString();
    return accepted;
}

// The engine's own picker runs on the stack out of reach; this one is held as the script dialogs
// are, and looks as the engine's.
QStringList WebControlPage::chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                                        const QStringList& acceptedMimeTypes)
{
    if (!dialogsAllowed)
        return {};
    QFileDialog dialog(view());
    const QString oldFile = oldFiles.value(0);
    switch (int(mode)) {
    case FileSelectOpen:
    case FileSelectOpenMultiple:
        dialog.setFileMode(mode == FileSelectOpen ? QFileDialog::ExistingFile : QFileDialog::ExistingFiles);
        dialog.setNameFilters(nameFilters(acceptedMimeTypes));
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        if (!oldFile.isEmpty())
            dialog.selectFile(oldFile);
        break;
    case folderMode:
        dialog.setWindowTitle(tr("Select folder to upload"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    case saveMode:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.selectFile(QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).filePath(oldFile));
        break;
    default:
        return {};
    }
    if (runDialog(dialog) != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}
