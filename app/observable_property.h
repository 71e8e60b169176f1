// The UI layer: how the screens meet the logic. Every screen follows these rules.
//
// - The objects screens bind to are QObjects of the QML module Lumro.App (QML_ELEMENT per
//   class; QML_SINGLETON with a static create() handing out the C++-owned instance). They
//   live in the UI target lumro_app_ui (app_state, pages/, widgets/ and the entry point)
//   on top of the logic targets, which never link it. The theme and the Qt Quick Controls
//   style are the QML module Lumro.Theme (app/theme, target lumro_app_theme): a style has
//   to be a module of its own.
// - A logic value shown on screen is a Q_PROPERTY with a NOTIFY signal, fed by the one
//   adapter below from the value's Observable<T>: the getter reads the observable, the
//   signal fires on each real change. Screens never poll a value or copy it into QML.
// - A list shown on screen is a RowListModel (app/row_list_model.h): a QAbstractListModel
//   over a vector of row structs, its roles (from Qt::UserRole, camelCase names) declared
//   once beside the struct, each change told through one of its update rules.
// - QML lays out, binds and animates. Every decision (enabled, visible, validation text,
//   the next page, a debounce) is a C++ property or invokable; QML calls invokables with
//   plain values and shows outside texts (names, transcripts) as plain text.
// - Every screen has a test that loads it offscreen, where any QML warning fails the test
//   (tests/support/screen_harness.h), and a screenshot under Xvfb (scripts/screenshot).
#pragma once

#include "app/platform/observable.h"
#include "app/platform/subscription.h"

namespace lumro {

// Shows an Observable<T> as a NOTIFY property of owner: changed() is emitted synchronously
// on every real change of the value. The observable must outlive the adapter.
//
//   Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
//   bool listening() const { return _listening.value(); }
//   ObservableProperty<bool> _listening{state.listening, this, &View::listeningChanged};
template <class T>
class ObservableProperty {
public:
    template <class Owner>
    ObservableProperty(Observable<T>& source, Owner* owner, void (Owner::*changed)())
        : _source(&source), _subscription(source.listen([owner, changed](const T&) { (owner->*changed)(); }))
    {
    }
    ObservableProperty(const ObservableProperty&) = delete;
    ObservableProperty& operator=(const ObservableProperty&) = delete;

    [[nodiscard]] const T& value() const { return _source->value(); }

private:
    Observable<T>* _source;
    Subscription _subscription;
};

} // namespace lumro
