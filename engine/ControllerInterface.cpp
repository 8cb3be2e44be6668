/*
 * Turns a proposed next step into its fixed text through a switch with no default; a value outside
 * the enumerators yields a null string.
 */
#include "engine/ControllerInterface.h"

QString continuationName(Continuation next)
{
    switch (next) {
    case Continuation::Preview:
        return QStringLiteral("preview");
    case Continuation::NoPreview:
        return QStringLiteral("noPreview");
    case Continuation::CannotPreview:
        return QStringLiteral("cannotPreview");
    case Continuation::ScanDeeper:
        return QStringLiteral("scanDeeper");
    }
    return QString();
}
