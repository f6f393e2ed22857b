#pragma once

#include "DoublePlugin.h"

// Double of the outside sign-in plug-in (library "vamo", tag "VAMO").
//
// Answers, status 0, as agent::VamoResponse:
//   sign_in         signed_in with the user {user_id "double-user", access_token "double-token",
//                   user_name "Double User"}
//   get_user_info   user_info with that user
//   is_login_valid  login_valid with is_login_valid true
//   sign_out        signed_out
// No state is kept between requests.
//
// Directives (see DoublePlugin.h) are read from sign_in.sdk_id, e.g. "double:push=100".
// Pushed notifications go under -2, each an agent::VamoResponse whose enter_modal.sdk_id is the
// notification's number as text ("1", "2", ...).
//
// Environment: KRVA_DOUBLE_VAMO_INIT_THROW=text, KRVA_DOUBLE_VAMO_UNINIT_BLOCK=seconds.
class VamoPlugin : public DoublePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PluginInterface_iid FILE "vamo.json")
public:
    explicit VamoPlugin(QObject* parent = nullptr);

protected:
    bool answerRequest(const QByteArray& request, QString* directives, QByteArray* response) const override;
    int pushId() const override;
    QByteArray notification(int index) const override;
};
