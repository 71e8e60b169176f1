// The page's place for short notices at the bottom of the screen: one notice at a time, each
// for its own duration; a notice asked for while one shows waits its turn. SnackBarHost.qml
// draws the current one; a page (and later its panels) calls show().
#pragma once

#include <deque>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class SnackBarQueue : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)

public:
    explicit SnackBarQueue(QObject* parent = nullptr);

    [[nodiscard]] QString text() const { return _text; }
    [[nodiscard]] bool showing() const { return _showing; }
    // The notices still waiting behind the current one.
    [[nodiscard]] int waiting() const { return static_cast<int>(_queue.size()); }

    // Plain text; a duration of zero or less takes 4 seconds.
    Q_INVOKABLE void show(const QString& text, int durationMs);
    // Ends the current notice now; the next one, if any, follows.
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void currentChanged();

private:
    struct Notice {
        QString text;
        int durationMs;
    };
    void _next();

    std::deque<Notice> _queue;
    QString _text;
    bool _showing = false;
    QTimer _timer;
};

} // namespace lumro
