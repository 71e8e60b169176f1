/*
 * Paints the text and, when it is too wide, erases its end with an alpha gradient. Text and font
 * changes go through _measure, which sets the implicit size and then calls _updateFades; a resize
 * goes to _updateFades directly. A colour change only repaints, as it cannot alter the size.
 */
#include "app/widgets/control_panel/fading_label.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

namespace lumro {

FadingLabel::FadingLabel(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    _measure();
}

void FadingLabel::setText(const QString& text)
{
    if (text == _text) {
        return;
    }
    _text = text;
    _measure();
    update();
    Q_EMIT textChanged();
}

void FadingLabel::setFont(const QFont& font)
{
    if (font == _font) {
        return;
    }
    _font = font;
    _measure();
    update();
    Q_EMIT fontChanged();
}

void FadingLabel::setColor(const QColor& color)
{
    if (color == _color) {
        return;
    }
    _color = color;
    update();
    Q_EMIT colorChanged();
}

double FadingLabel::fadeWidth() const
{
    return QFontMetricsF(_font).horizontalAdvance(QStringLiteral("\u2026"));
}

void FadingLabel::paint(QPainter* painter)
{
    const QFontMetricsF metrics(_font);
    // Grey-scale edges, as the other texts have: coloured ones would fringe in the fade.
    QFont font = _font;
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoSubpixelAntialias));
    painter->setFont(font);
    painter->setPen(_color);
    // Centres the line: in an item 30 high, a font height of 20 and ascent of 15 put the baseline
    // at 5 + 15 = 20.
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter->drawText(QPointF(0, baseline), _text);
    if (!_fades) {
        return;
    }
    // Keep what was drawn in proportion to the gradient's alpha: whole up to the fade, none
    // at the item's right edge.
    QLinearGradient fade(QPointF(std::max(0.0, width() - fadeWidth()), 0), QPointF(width(), 0));
    // DestinationIn uses only the alpha of these colours. With a width of 100 and a fade of 12,
    // text is whole up to 88 and at half strength at 94.
    fade.setColorAt(0, Qt::black);
    fade.setColorAt(1, Qt::transparent);
    painter->setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter->fillRect(QRectF(0, 0, width(), height()), fade);
}

void FadingLabel::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    _updateFades();
}

void FadingLabel::_measure()
{
    const QFontMetricsF metrics(_font);
    setImplicitSize(metrics.horizontalAdvance(_text), metrics.height());
    // With an explicit width, a new implicit width causes no resize, so the check is made here as
    // well.
    _updateFades();
}

void FadingLabel::_updateFades()
{
    // Half a pixel of slack keeps rounding from fading text that fits: in a width of 100, text
    // 100.4 wide stays whole and 100.6 fades.
    const bool fades = implicitWidth() > width() + 0.5;
    if (fades == _fades) {
        return;
    }
    _fades = fades;
    update();
    Q_EMIT fadesChanged();
}

} // namespace lumro
