/*
 * Hooks into QAccessible through one factory that picks an interface by the class name Qt passes
 * in. A label with a received value gets a subclass that reads the live widget at each query, so
 * it needs no update when the value changes; the other listed classes differ only in role, so a
 * plain QAccessibleWidget does. For an unlisted name the factory returns null, and Qt goes on to
 * its other interfaces.
 */
#include "Accessibility.h"

#include "Controls.h"

#include <QAccessibleWidget>

namespace {
class TValueLabelAccessible : public QAccessibleWidget {
public:
    explicit TValueLabelAccessible(TValueLabel* Label) : QAccessibleWidget(Label, QAccessible::StaticText) {}

    QString text(QAccessible::Text Kind) const override
    {
        const auto* Label = static_cast<const TValueLabel*>(widget());
        switch (Kind) {
        case QAccessible::Name: // what a screen reader speaks for a label
            return Label->Value().isEmpty() ? Label->accessibleName()
                                            : Label->accessibleName() + QLatin1Char(' ') + Label->Value();
        case QAccessible::Value:
        case QAccessible::Description:
            return Label->Value();
        default:
            return QAccessibleWidget::text(Kind);
        }
    }
};

QAccessibleInterface* Factory(const QString& ClassName, QObject* Object)
{
    if (ClassName == QLatin1String("TValueLabel"))
        return new TValueLabelAccessible(static_cast<TValueLabel*>(Object));
    if (ClassName == QLatin1String("TBevel"))
        return new QAccessibleWidget(static_cast<QWidget*>(Object), QAccessible::Separator);
    if (ClassName == QLatin1String("TForm1"))
        return new QAccessibleWidget(static_cast<QWidget*>(Object), QAccessible::Window);
    if (ClassName == QLatin1String("TMForm") || ClassName == QLatin1String("TNewNote"))
        return new QAccessibleWidget(static_cast<QWidget*>(Object), QAccessible::Dialog);
    return nullptr;
}
} // namespace

void InstallAccessibility()
{
    // The initialiser of a function-local static runs once, so a second window doesn't register
    // the factory again.
    static const bool Installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    (void)Installed;
}
