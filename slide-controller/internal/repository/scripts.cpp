/*
 * Builds the AppleScript texts declared in scripts.h. The navigation, metadata and close scripts
 * are joined at compile time from shared literal pieces by Concat and exposed as string views
 * through View; the installation check and open scripts are single literals. The pieces only form
 * valid scripts in the order used below: kFindOrFailRun opens the run handler first, and each
 * handler's closing line must name the handler it ends. The navigation scripts trap every failure
 * and print a fallback object, while the metadata script lets its errors through. The open and
 * close texts call findPresentationByPath without defining it, so they depend on
 * presentationLookupPrelude being placed before them.
 */
#include "internal/repository/scripts.h"

#include <algorithm>
#include <array>

namespace kesh::repository {

namespace {

// The texts are joined from literal pieces at compile time; nothing is ever formatted into them.
template <size_t... N> constexpr auto Concat(const char (&... parts)[N]) {
    // The array holds every part's characters without their terminating nulls, plus one null. For
    // "ab" (N 3) and "c" (N 2) the size is 3 + 2 - 2 + 1 = 4, which holds "abc" and a zero.
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    // The fold runs left to right over the parts, copying each part's N - 1 characters at the
    // current offset and then advancing the offset. The last element is never written, so the zero
    // from out{} ends the text.
    size_t at = 0;
    ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
    return out;
}

// Drops the trailing zero that Concat leaves, so the view of Concat("ab", "c") has length 3. The
// array must outlive the view, which the namespace-scope constants below do.
template <size_t N> constexpr std::string_view View(const std::array<char, N>& text) { return {text.data(), N - 1}; }

// The run handler's start in the scripts that work on an open presentation: the path is the first argument.
constexpr char kFindOrFailRun[] = R"AS(
on run argv
	set thePresentation to findPresentationByPath(item 1 of argv)
	if thePresentation is missing value then error "no presentation is open"
)AS";

// Compares full names with case considered: the path must match exactly.
constexpr char kFindPresentationHandler[] = R"AS(
on findPresentationByPath(thePath)
	tell application "Microsoft PowerPoint"
		repeat with aPresentation in presentations
			considering case
				if ((full name of aPresentation) as text) is equal to thePath then return contents of aPresentation
			end considering
		end repeat
	end tell
	return missing value
end findPresentationByPath
)AS";

// The slide show's state as one JSON object with its keys in a fixed order. Texts go through jsonText, which
// escapes quotes, backslashes and control characters, so a window name cannot break the object.
constexpr char kJsonHandlers[] = R"AS(
on jsonText(theText)
	set hexDigits to "0123456789abcdef"
	set escaped to ""
	repeat with aCharacter in (characters of (theText as text))
		set c to contents of aCharacter
		set n to id of c
		if n is 34 then
			set escaped to escaped & "\\\""
		else if n is 92 then
			set escaped to escaped & "\\\\"
		else if n < 32 then
			set escaped to escaped & "\\u00" & (character ((n div 16) + 1) of hexDigits) & (character ((n mod 16) + 1) of hexDigits)
		else
			set escaped to escaped & c
		end if
	end repeat
	return "\"" & escaped & "\""
end jsonText

on jsonBool(theValue)
	if theValue then return "true"
	return "false"
end jsonBool

on slideShowJSON(slideID, slideNumber, showPosition, totalSlides, startingSlide, endingSlide, rangeText, showTypeText, sectionIndex, sectionNumber, isActive, stateText, printSteps, windowName)
	return "{\"slideID\":" & slideID & ",\"slideNumber\":" & slideNumber & ",\"showPosition\":" & showPosition & ¬
		",\"totalSlides\":" & totalSlides & ",\"startingSlide\":" & startingSlide & ",\"endingSlide\":" & endingSlide & ¬
		",\"rangeType\":" & jsonText(rangeText) & ",\"showType\":" & jsonText(showTypeText) & ¬
		",\"sectionIndex\":" & sectionIndex & ",\"sectionNumber\":" & sectionNumber & ¬
		",\"isActive\":" & jsonBool(isActive) & ",\"slideShowState\":" & jsonText(stateText) & ¬
		",\"printSteps\":" & printSteps & ",\"windowsName\":" & jsonText(windowName) & "}"
end slideShowJSON

on fallbackJSON()
	return "{\"error\":\"Navigation error\",\"slideID\":1,\"slideNumber\":1,\"showPosition\":1,\"totalSlides\":1,\"startingSlide\":1,\"endingSlide\":1,\"rangeType\":\"all\",\"showType\":\"window\",\"sectionIndex\":1,\"sectionNumber\":1,\"isActive\":true,\"slideShowState\":\"running\",\"printSteps\":1,\"windowsName\":\"Slide Show\"}"
end fallbackJSON
)AS";

// Reads the state of a running show (after it moved, or without moving) and prints it. The slide data default to
// the show position and 1; the current slide's own values replace them when the view has one.
constexpr char kReadState[] = R"AS(			set newPosition to current show position of theView
			set showTypeText to (show type of theSettings) as text
			set stateText to (slide state of theView) as text
			set windowName to (name of theWindow) as text
			set isActive to (active of theWindow) as boolean
			set slideID to newPosition
			set slideNumber to newPosition
			set printSteps to 1
			set sectionIndex to 1
			set sectionNumber to 1
			try
				set theSlide to slide of theView
				set slideID to (slide ID of theSlide) as integer
				set slideNumber to (slide number of theSlide) as integer
				set printSteps to (print steps of theSlide) as integer
				set sectionIndex to (section index of theSlide) as integer
				set sectionNumber to (section number of theSlide) as integer
			end try
			return my slideShowJSON(slideID, slideNumber, newPosition, totalSlides, startingSlide, actualEnding, rangeText, showTypeText, sectionIndex, sectionNumber, isActive, stateText, printSteps, windowName)
)AS";

// The navigation handlers read the show, move one slide and read it again, all inside one trap: any failure (no
// show running) prints the fallback object instead.
constexpr char kNavigationHead[] = R"AS((thePresentation)
	tell application "Microsoft PowerPoint"
		try
			set theWindow to slide show window of thePresentation
			set theView to slide show view of theWindow
			set theSettings to slide show settings of thePresentation
			set windowPresentation to presentation of theWindow
			set currentPosition to current show position of theView
			set startingSlide to starting slide of theSettings
			set endingSlide to ending slide of theSettings
			set rangeText to (range type of theSettings) as text
			set totalSlides to count of slides of windowPresentation
			set actualEnding to endingSlide
			if rangeText contains "all" then set actualEnding to totalSlides
)AS";

// Ends with "end " so that the handler name placed right after it closes the handler. The on error
// branch turns any failing read or move into the fallback object.
constexpr char kNavigationTail[] = R"AS(		on error
			return my fallbackJSON()
		end try
	end tell
end )AS";


// Each name appears three times in the assembled script: in the call from the run handler, on the
// on line and on the end line. All three uses come from this one constant, so they cannot drift
// apart.
constexpr char kNextHandler[] = "goToNextSlideAndGetMetadata";
constexpr char kPreviousHandler[] = "goToPreviousSlideAndGetMetadata";
// Next moves also from the last slide, which goes past the end of the show; previous always moves.
constexpr char kNextMove[] = "\t\t\tif currentPosition < (actualEnding + 1) then go to next slide theView\n";
constexpr char kPreviousMove[] = "\t\t\tgo to previous slide theView\n";

// The assembled text runs in this order: the run handler, which finds the presentation and returns
// the navigation handler's JSON; then the lookup handler; then the navigation handler, made of the
// head, the move, the state read and the tail; and last the JSON handlers, which kReadState and
// the tail call through my.
constexpr auto kNextSlide = Concat(kFindOrFailRun, "\treturn ", kNextHandler, "(thePresentation)\nend run\n",
                                   kFindPresentationHandler, "\non ", kNextHandler, kNavigationHead, kNextMove,
                                   kReadState, kNavigationTail, kNextHandler, "\n", kJsonHandlers);
// This uses the same assembly as kNextSlide; the two scripts differ only in the handler name and
// the move line.
constexpr auto kPreviousSlide = Concat(kFindOrFailRun, "\treturn ", kPreviousHandler, "(thePresentation)\nend run\n",
                                       kFindPresentationHandler, "\non ", kPreviousHandler, kNavigationHead,
                                       kPreviousMove, kReadState, kNavigationTail, kPreviousHandler, "\n",
                                       kJsonHandlers);

// Unlike the navigation head, this body has no trap. A missing show window becomes an explicit
// error, and any other failing read fails the whole script. The settings are read from the
// window's presentation, not from the path's, and kReadState's return ends the run handler itself.
constexpr char kMetadataMain[] = R"AS(	tell application "Microsoft PowerPoint"
		set theWindow to missing value
		try
			set theWindow to slide show window of thePresentation
		end try
		if theWindow is missing value then error "no slideshow is running"
		set theView to slide show view of theWindow
		set windowPresentation to presentation of theWindow
		set theSettings to slide show settings of windowPresentation
		set currentPosition to current show position of theView
		set rangeText to (range type of theSettings) as text
		set startingSlide to starting slide of theSettings
		set endingSlide to ending slide of theSettings
		set totalSlides to count of slides of windowPresentation
		set actualEnding to endingSlide
		if rangeText contains "all" then set actualEnding to totalSlides
)AS";
// Closes the tell block and the run handler that kFindOrFailRun opened, so the handlers appended
// after this piece sit outside the run handler.
constexpr char kMetadataTail[] = R"AS(	end tell
end run
)AS";
// The lookup and JSON handlers come after the run handler; AppleScript lets top-level handlers be
// called from code earlier in the script.
constexpr auto kMetadata = Concat(kFindOrFailRun, kMetadataMain, kReadState, kMetadataTail, kFindPresentationHandler,
                                  kJsonHandlers);

// The use lines declare the AppleScript version and load Foundation and the scripting additions
// ahead of the lookup handler. No other piece carries them.
constexpr auto kPrelude = Concat(R"AS(use AppleScript version "2.4"
use framework "Foundation"
use scripting additions
)AS",
                                 kFindPresentationHandler);

}  // namespace

// The initializer is a constant expression, so the view is set by constant initialization. It is
// therefore ready before any dynamic initializer in another file reads it.
const std::string_view presentationLookupPrelude = View(kPrelude);

// The bundle identifier comes from the first argument. Any error from Finder's lookup, including
// an unknown identifier, is caught and yields false.
const std::string_view installationCheckScript = R"AS(on run argv
	return appExists(item 1 of argv)
end run

on appExists(bundleID)
	try
		tell application "Finder" to get application file id bundleID
		return true
	on error
		return false
	end try
end appExists
)AS";

// The path is looked up before opening, so a presentation that is already open is reused. After
// open, the second lookup only finds the new presentation if its full name equals the given path
// exactly. Every call forces the settings to all slides, a window show and manual advance. A show
// that is already running is kept rather than restarted, and its window name is the script's
// result.
const std::string_view openPresentationScript = R"AS(
on run argv
	return openOrFocusPresentation(item 1 of argv)
end run

on openOrFocusPresentation(thePath)
	set thePresentation to findPresentationByPath(thePath)
	tell application "Microsoft PowerPoint"
		if thePresentation is missing value then
			open (POSIX file thePath)
			set thePresentation to my findPresentationByPath(thePath)
		end if
		set theSettings to slide show settings of thePresentation
		set range type of theSettings to slide show range show all
		set show type of theSettings to slide show type window
		set advance mode of theSettings to slide show advance manual advance
		set theWindow to missing value
		try
			set theWindow to slide show window of thePresentation
		end try
		if theWindow is missing value then set theWindow to run slide show theSettings
		set windowName to (name of theWindow) as text
		activate
	end tell
	-- Raising the window needs accessibility access; without it the show still runs.
	try
		tell application "System Events"
			tell process "Microsoft PowerPoint"
				set frontmost to true
				if (count of (windows whose name is windowName)) > 0 then
					perform action "AXRaise" of (first window whose name is windowName)
				end if
			end tell
		end tell
	end try
	return windowName
end openOrFocusPresentation
)AS";

// kFindOrFailRun supplies the lookup and the "no presentation is open" error. The application
// quits only when closing this presentation left none open.
constexpr auto kClosePresentation = Concat(kFindOrFailRun, R"AS(	closePresentation(thePresentation)
end run

on closePresentation(thePresentation)
	tell application "Microsoft PowerPoint"
		close thePresentation saving no
		if (count of presentations) is 0 then quit
	end tell
end closePresentation
)AS");

// These views point into arrays with static lifetime, so they stay valid for the whole program.
const std::string_view closePresentationScript = View(kClosePresentation);

const std::string_view nextSlideScript = View(kNextSlide);
const std::string_view previousSlideScript = View(kPreviousSlide);
const std::string_view metadataScript = View(kMetadata);

}  // namespace kesh::repository
