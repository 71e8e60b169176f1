// One line of text that fades out towards its end when it is wider than the item, instead of
// an ellipsis. Painted, so it looks the same on every scene-graph backend.
#pragma once

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class FadingLabel : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // The text is wider than the item: its end fades out.
    Q_PROPERTY(bool fades READ fades NOTIFY fadesChanged)

public:
    explicit FadingLabel(QQuickItem* parent = nullptr);

    [[nodiscard]] QString text() const { return _text; }
    void setText(const QString& text);
    [[nodiscard]] QFont font() const { return _font; }
    void setFont(const QFont& font);
    [[nodiscard]] QColor color() const { return _color; }
    void setColor(const QColor& color);
    [[nodiscard]] bool fades() const { return _fades; }

    // The length of the fade at the end: the width of an ellipsis in the font.
    [[nodiscard]] double fadeWidth() const;

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();
    void fontChanged();
    void colorChanged();
    void fadesChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void _measure();
    void _updateFades();

    QString _text;
    QFont _font;
    QColor _color = Qt::white;
    bool _fades = false;
};

} // namespace lumro
