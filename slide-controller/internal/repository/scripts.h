// The AppleScript texts the repository runs. They are constants: every value a script works on (the presentation
// path, the bundle identifier) reaches it as a data argument after the text and is read from the run handler's
// argument list, never written into the text.
#pragma once

#include <string_view>

namespace kesh::repository {

// Handler findPresentationByPath (and the Foundation framework); put in front of the open and close scripts.
extern const std::string_view presentationLookupPrelude;
// Handler appExists(bundleID); argument: the bundle identifier. Prints true or false.
extern const std::string_view installationCheckScript;
// Handler openOrFocusPresentation(path); argument: the path. Opens the file if needed and runs its slide show.
extern const std::string_view openPresentationScript;
// Handler closePresentation(presentation); argument: the path. Closes without saving; fails with
// "no presentation is open".
extern const std::string_view closePresentationScript;
// Handlers findPresentationByPath and goToNextSlideAndGetMetadata / goToPreviousSlideAndGetMetadata; argument: the
// path. Print the slide show's state as one JSON object, or the fallback object when no slide show runs.
extern const std::string_view nextSlideScript;
extern const std::string_view previousSlideScript;
// Handler findPresentationByPath and a main part; argument: the path. Prints the state as JSON; fails with
// "no presentation is open" or "no slideshow is running".
extern const std::string_view metadataScript;

// The bundle identifier the installation check looks for.
inline constexpr std::string_view kPowerPointBundleId = "com.microsoft.Powerpoint";

}  // namespace kesh::repository
