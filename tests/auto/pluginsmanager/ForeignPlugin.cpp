#include <QObject>
#include <QtPlugin>

// A well-formed Qt plug-in that implements some other interface.
class ForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.SomeOtherInterface")
};

#include "ForeignPlugin.moc"
