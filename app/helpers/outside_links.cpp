/*
 * Returns links fixed at compile time and builds page addresses from the product site.
 */
#include "app/helpers/outside_links.h"

namespace lumro {

QString OutsideLinks::communityInvite()
{
    return QStringLiteral(LUMRO_LINK_COMMUNITY_INVITE);
}

QString OutsideLinks::feedbackForm()
{
    return QStringLiteral(LUMRO_LINK_FEEDBACK_FORM);
}

QString OutsideLinks::tutorialVideos()
{
    return QStringLiteral(LUMRO_LINK_TUTORIAL_VIDEOS);
}

QString OutsideLinks::productSite()
{
    return QStringLiteral(LUMRO_LINK_PRODUCT_SITE);
}

// Trailing slashes of the site are dropped and one is added only if path lacks it, so "contact"
// and "/contact" give the same address.
QString OutsideLinks::sitePage(const QString& path)
{
    QString site = productSite();
    while (site.endsWith(QLatin1Char('/'))) {
        site.chop(1);
    }
    return path.startsWith(QLatin1Char('/')) ? site + path : site + QLatin1Char('/') + path;
}

} // namespace lumro
