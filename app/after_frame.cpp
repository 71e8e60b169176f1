#include "app/after_frame.h"

#include <memory>
#include <utility>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace lumro {

void afterNextFrame(QQuickItem* item, std::function<void()> fn)
{
    QPointer<QQuickItem> page(item);
    auto whenShown = [page, fn = std::move(fn)](QQuickWindow* window) {
        // frameSwapped comes from the render thread: several frames may be queued before the
        // first call runs, and disconnecting does not take back calls already queued.
        auto connection = std::make_shared<QMetaObject::Connection>();
        auto fired = std::make_shared<bool>(false);
        *connection = QObject::connect(
            window, &QQuickWindow::frameSwapped, page,
            [connection, fired, fn] {
                QObject::disconnect(*connection);
                if (std::exchange(*fired, true)) {
                    return;
                }
                fn();
            },
            Qt::QueuedConnection);
        window->update();
    };
    if (QQuickWindow* window = item->window()) {
        whenShown(window);
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(item, &QQuickItem::windowChanged, item, [connection, whenShown](QQuickWindow* window) {
        if (window) {
            QObject::disconnect(*connection);
            whenShown(window);
        }
    });
}

} // namespace lumro
