// The actions of the two help dialogs (WelcomePopup.qml and TutorialImageDialog.qml lay them
// out): the community invite, opened only when the link opener says it can, the tutorial
// videos, opened at once, and the choice between the welcome sections side by side or
// stacked.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/platform/async.h"

namespace lumro {

class WelcomePopupModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The community chat invite; the build's own unless set.
    Q_PROPERTY(QString communityInviteUrl READ communityInviteUrl WRITE setCommunityInviteUrl NOTIFY
            communityInviteUrlChanged)

public:
    // The narrowest space in which the two sections stand side by side.
    static constexpr double kSideBySideWidth = 600;

    explicit WelcomePopupModel(QObject* parent = nullptr);

    [[nodiscard]] QString communityInviteUrl() const { return _communityInviteUrl; }
    void setCommunityInviteUrl(const QString& url);

    Q_INVOKABLE static bool sectionsSideBySide(double availableWidth);
    // "JOIN OUR COMMUNITY": opens the invite in the default browser when the link opener can
    // open it; otherwise nothing happens.
    Q_INVOKABLE void joinCommunity();
    Task<> joinCommunityTask();
    // "WATCH VIDEO": opens the tutorial video list without asking the link opener first; a
    // refusal reaches the uncaught-error hook as "Could not launch URL: ...".
    Q_INVOKABLE static void watchVideo();

Q_SIGNALS:
    void communityInviteUrlChanged();

private:
    QString _communityInviteUrl;
};

} // namespace lumro
