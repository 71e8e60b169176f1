// The one shape of a list shown on screen: the rows are a vector of a struct, the roles are
// declared once beside it (number, camelCase name, how a row shows it), and the update rules
// below tell the views each change between its begin/end pair. A list is a small Q_OBJECT
// class over RowListModel<Row> that names its roles and picks the rule it needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>

namespace lumro {

// One role of a row list: its number (from Qt::UserRole), its name in QML, and its value for
// a row, read from a field (&Row::name) or worked out by a function of the row.
template <class Row>
struct ListRole {
    template <class Of>
    ListRole(int number, const char* roleName, Of of)
        : role(number), name(roleName),
          value([of = std::move(of)](const Row& row) { return QVariant::fromValue(std::invoke(of, row)); })
    {
    }

    int role;
    QByteArray name;
    std::function<QVariant(const Row&)> value;
};

// How an update treats the same rows in another order.
enum class Reorder {
    reset, // the list is rebuilt
    move,  // the rows are moved, so their delegates stay
};

template <class Row>
class RowListModel : public QAbstractListModel {
public:
    explicit RowListModel(std::vector<ListRole<Row>> roles, QObject* parent = nullptr)
        : QAbstractListModel(parent), _roles(std::move(roles))
    {
    }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(_rows.size());
    }

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const auto found = std::find_if(_roles.begin(), _roles.end(), [role](const auto& r) { return r.role == role; });
        return found == _roles.end() ? QVariant() : found->value(_rows[static_cast<std::size_t>(index.row())]);
    }

    [[nodiscard]] QHash<int, QByteArray> roleNames() const override
    {
        QHash<int, QByteArray> names;
        for (const ListRole<Row>& role : _roles) {
            names.insert(role.role, role.name);
        }
        return names;
    }

    [[nodiscard]] const std::vector<Row>& rows() const { return _rows; }

protected:
    // Every row anew: the views rebuild their delegates.
    void resetRows(std::vector<Row> rows)
    {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
    }

    // The same rows, told apart by keyOf (a field or a function of the row), in the same
    // order: only the rows that differ are told, so the others keep their delegates. In
    // another order they are moved into place first where reorder says so. Any other change
    // resets the list.
    template <class KeyOf>
    void updateRows(std::vector<Row> rows, KeyOf keyOf, Reorder reorder = Reorder::reset)
    {
        const auto sameKey = [&keyOf](const Row& a, const Row& b) { return std::invoke(keyOf, a) == std::invoke(keyOf, b); };
        const bool sameRows = reorder == Reorder::move
            ? std::is_permutation(rows.begin(), rows.end(), _rows.begin(), _rows.end(), sameKey)
            : std::equal(rows.begin(), rows.end(), _rows.begin(), _rows.end(), sameKey);
        if (!sameRows) {
            resetRows(std::move(rows));
            return;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto at = _rows.begin() + static_cast<std::ptrdiff_t>(i);
            const auto found = std::find_if(at, _rows.end(), [&](const Row& row) { return sameKey(row, rows[i]); });
            if (found == at) {
                continue;
            }
            const int from = static_cast<int>(found - _rows.begin());
            beginMoveRows({}, from, from, {}, static_cast<int>(i));
            std::rotate(at, found, found + 1);
            endMoveRows();
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!(rows[i] == _rows[i])) {
                _rows[i] = std::move(rows[i]);
                rowChanged(static_cast<int>(i));
            }
        }
    }

    void appendRow(Row row)
    {
        const int at = rowCount();
        beginInsertRows({}, at, at);
        _rows.push_back(std::move(row));
        endInsertRows();
    }

    void eraseRows(int first, int count)
    {
        if (count <= 0) {
            return;
        }
        beginRemoveRows({}, first, first + count - 1);
        const auto begin = _rows.begin() + first;
        _rows.erase(begin, begin + count);
        endRemoveRows();
    }

    // Tells the views that a row shows something new (roles empty: any role), as when what
    // a role reads beside the rows changes.
    void rowChanged(int row, const QList<int>& roles = {})
    {
        const QModelIndex at = index(row);
        Q_EMIT dataChanged(at, at, roles);
    }

    void allRowsChanged(const QList<int>& roles = {})
    {
        if (!_rows.empty()) {
            Q_EMIT dataChanged(index(0), index(rowCount() - 1), roles);
        }
    }

private:
    std::vector<ListRole<Row>> _roles;
    std::vector<Row> _rows;
};

} // namespace lumro
