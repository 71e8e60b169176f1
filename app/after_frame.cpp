#include "app/after_frame.h"

#include <memory>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace lumro {

void afterNextFrame(QQuickItem* item, std::function<void()> fn)
{
    QPointer<QQuickItem> page(item);
    auto whenShown = [page, fn = std::move(fn)](QQuickWindow* window) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(window, &QQuickWindow::frameSwapped, page, [connection, fn] {
            QObject::disconnect(*connection);
            fn();
        }, Qt::QueuedConnection);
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
