/*
 * Parses each request as an agent::VamoRequest and answers it at once with fixed data chosen by
 * the command that is set. The same packing serves replies and pushed notifications. Only sign-in
 * fills in directives; the other commands leave that text as the caller passed it.
 */
#include "VamoPlugin.h"

#include "vamo.pb.h"

namespace {

constexpr int VamoPushId = -2;

QByteArray pack(const google::protobuf::Message& message)
{
    // Serialised messages may hold zero bytes, so the copy goes by size and not by terminator.
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

void fillUser(agent::VamoUser* user)
{
    user->set_user_id("double-user");
    user->set_access_token("double-token");
    user->set_user_name("Double User");
}

} // namespace

VamoPlugin::VamoPlugin(QObject* parent)
    : DoublePlugin(QStringLiteral("VAMO"), parent)
{
}

bool VamoPlugin::answerRequest(const QByteArray& request, QString* directives, QByteArray* response) const
{
    agent::VamoRequest vamoRequest;
    if (!vamoRequest.ParseFromArray(request.constData(), request.size()))
        return false;

    agent::VamoResponse vamoResponse;
    switch (vamoRequest.Command_case()) {
    case agent::VamoRequest::kSignIn:
        *directives = QString::fromStdString(vamoRequest.sign_in().sdk_id());
        fillUser(vamoResponse.mutable_signed_in()->mutable_user());
        break;
    case agent::VamoRequest::kSignOut:
        // The call itself marks the empty message as present; without it the response would not
        // say which answer it is.
        vamoResponse.mutable_signed_out();
        break;
    case agent::VamoRequest::kIsLoginValid:
        vamoResponse.mutable_login_valid()->set_is_login_valid(true);
        break;
    case agent::VamoRequest::kGetUserInfo:
        fillUser(vamoResponse.mutable_user_info()->mutable_user_info());
        break;
    // Bytes that parse but set no known command end here, with the response left unwritten.
    case agent::VamoRequest::COMMAND_NOT_SET:
        return false;
    }
    *response = pack(vamoResponse);
    return true;
}

int VamoPlugin::pushId() const
{
    return VamoPushId;
}

QByteArray VamoPlugin::notification(int index) const
{
    agent::VamoResponse update;
    update.mutable_enter_modal()->set_sdk_id(std::to_string(index));
    return pack(update);
}
