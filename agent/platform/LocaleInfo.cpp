/*
 * Turns locale names into Windows language ids where the locale is stated in environment
 * variables. An empty name first goes through userDefaultLocaleName(), which reshapes the
 * environment's value into the hyphenated form the table uses; any other name is compared as
 * given. The lookup is a linear search for the whole name, so a territory that is not listed does
 * not fall back to its bare language. Nothing is cached, so a changed environment shows at the
 * next call.
 */
#include "LocaleInfo.h"

#include <QByteArray>

namespace Platform {

namespace {

struct LocaleEntry
{
    const char* name;
    // Full names are written in decimal below: 1031 for "de-DE" is 1 * 1024 + 7, sub-language 1 of
    // language 7, and 2055 for "de-CH" is 2 * 1024 + 7.
    quint32 lcid;
};

// Windows language ids: primary language in the low 10 bits, sub-language above. The neutral
// names carry the primary language alone.
constexpr LocaleEntry kLocales[] = {
    {"ar", 0x0001}, {"bg", 0x0002}, {"ca", 0x0003}, {"cs", 0x0005}, {"da", 0x0006},
    {"de", 0x0007}, {"el", 0x0008}, {"en", 0x0009}, {"es", 0x000A}, {"fi", 0x000B},
    {"fr", 0x000C}, {"he", 0x000D}, {"hu", 0x000E}, {"is", 0x000F}, {"it", 0x0010},
    {"ja", 0x0011}, {"ko", 0x0012}, {"nl", 0x0013}, {"no", 0x0014}, {"pl", 0x0015},
    {"pt", 0x0016}, {"ro", 0x0018}, {"ru", 0x0019}, {"hr", 0x001A}, {"sk", 0x001B},
    {"sv", 0x001D}, {"th", 0x001E}, {"tr", 0x001F}, {"id", 0x0021}, {"uk", 0x0022},
    {"sl", 0x0024}, {"et", 0x0025}, {"lv", 0x0026}, {"lt", 0x0027}, {"vi", 0x002A},
    {"hi", 0x0039}, {"ms", 0x003E}, {"zh-Hans", 0x0004}, {"zh-Hant", 0x7C04},

    {"ar-SA", 1025}, {"bg-BG", 1026}, {"ca-ES", 1027}, {"zh-TW", 1028}, {"cs-CZ", 1029},
    {"da-DK", 1030}, {"de-DE", 1031}, {"el-GR", 1032}, {"en-US", 1033}, {"fi-FI", 1035},
    {"fr-FR", 1036}, {"he-IL", 1037}, {"hu-HU", 1038}, {"is-IS", 1039}, {"it-IT", 1040},
    {"ja-JP", 1041}, {"ko-KR", 1042}, {"nl-NL", 1043}, {"nb-NO", 1044}, {"pl-PL", 1045},
    {"pt-BR", 1046}, {"rm-CH", 1047}, {"ro-RO", 1048}, {"ru-RU", 1049}, {"hr-HR", 1050},
    {"sk-SK", 1051}, {"sq-AL", 1052}, {"sv-SE", 1053}, {"th-TH", 1054}, {"tr-TR", 1055},
    {"ur-PK", 1056}, {"id-ID", 1057}, {"uk-UA", 1058}, {"be-BY", 1059}, {"sl-SI", 1060},
    {"et-EE", 1061}, {"lv-LV", 1062}, {"lt-LT", 1063}, {"fa-IR", 1065}, {"vi-VN", 1066},
    {"hy-AM", 1067}, {"az-Latn-AZ", 1068}, {"eu-ES", 1069}, {"mk-MK", 1071}, {"af-ZA", 1078},
    {"ka-GE", 1079}, {"fo-FO", 1080}, {"hi-IN", 1081}, {"mt-MT", 1082}, {"ms-MY", 1086},
    {"kk-KZ", 1087}, {"ky-KG", 1088}, {"sw-KE", 1089}, {"uz-Latn-UZ", 1091}, {"tt-RU", 1092},
    {"bn-IN", 1093}, {"pa-IN", 1094}, {"gu-IN", 1095}, {"ta-IN", 1097}, {"te-IN", 1098},
    {"kn-IN", 1099}, {"ml-IN", 1100}, {"mr-IN", 1102}, {"mn-MN", 1104}, {"cy-GB", 1106},
    {"gl-ES", 1110},

    {"ar-IQ", 2049}, {"zh-CN", 2052}, {"de-CH", 2055}, {"en-GB", 2057}, {"es-MX", 2058},
    {"fr-BE", 2060}, {"it-CH", 2064}, {"nl-BE", 2067}, {"nn-NO", 2068}, {"pt-PT", 2070},
    {"sv-FI", 2077}, {"ga-IE", 2108}, {"ms-BN", 2110},
    {"ar-EG", 3073}, {"zh-HK", 3076}, {"de-AT", 3079}, {"en-AU", 3081}, {"es-ES", 3082},
    {"fr-CA", 3084},
    {"zh-SG", 4100}, {"de-LU", 4103}, {"en-CA", 4105}, {"es-GT", 4106}, {"fr-CH", 4108},
    {"zh-MO", 5124}, {"de-LI", 5127}, {"en-NZ", 5129}, {"es-CR", 5130}, {"fr-LU", 5132},
    {"en-IE", 6153}, {"es-PA", 6154}, {"en-ZA", 7177}, {"es-DO", 7178},
    {"en-JM", 8201}, {"es-VE", 8202}, {"sr-Latn-RS", 9242}, {"es-CO", 9226},
    {"en-BZ", 10249}, {"es-PE", 10250}, {"sr-Cyrl-RS", 10266},
    {"en-TT", 11273}, {"es-AR", 11274}, {"en-ZW", 12297}, {"es-EC", 12298},
    {"en-PH", 13321}, {"es-CL", 13322}, {"ar-AE", 14337}, {"es-UY", 14346},
    {"es-PY", 15370}, {"en-IN", 16393}, {"es-BO", 16394}, {"en-MY", 17417},
    {"es-SV", 17418}, {"en-SG", 18441}, {"es-HN", 18442}, {"es-NI", 19466},
    {"es-PR", 20490}, {"es-US", 21514},
};

QString environmentLocale()
{
    // LC_ALL overrides LANG, so it is asked first. A variable that is set but empty counts as
    // unset and the search goes on.
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const QByteArray value = qgetenv(variable);
        if (!value.isEmpty())
            return QString::fromLatin1(value);
    }
    return QString();
}

} // namespace

QString userDefaultLocaleName()
{
    QString name = environmentLocale();
    // "language_TERRITORY.codeset@modifier": only language and territory name the locale.
    for (int i = 0; i < name.size(); ++i) {
        // Whichever mark comes first ends the name, so one cut drops both suffixes:
        // "de_DE.UTF-8@euro" is cut at index 5.
        if (name.at(i) == QLatin1Char('.') || name.at(i) == QLatin1Char('@')) {
            name.truncate(i);
            break;
        }
    }
    // Tested after the cut, so that "C.UTF-8" is taken as "C" as well.
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX"))
        return QStringLiteral("en-US");
    return name.replace(QLatin1Char('_'), QLatin1Char('-'));
}

bool localeLanguageId(const QString& name, quint32* lcid)
{
    // Only the default name has its underscores replaced; a caller's "de_DE" matches no entry.
    const QString wanted = name.isEmpty() ? userDefaultLocaleName() : name;
    for (const LocaleEntry& entry : kLocales) {
        if (wanted.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            *lcid = entry.lcid;
            return true;
        }
    }
    // The default locale can end here too: LANG "de_BE" becomes "de-BE", which has no entry, so
    // the result must be checked even for an empty name.
    return false;
}

} // namespace Platform
