// The loader seam on the recording fake of the store library: what it finds,
// the reasons it gives when it finds nothing, and the texts it converts for
// the library.
#include "platform/windows/windows_store_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform_error.h"
#include "platform/windows/temp_dir.h"
#include "platform/windows/wide_text.h"

namespace rebuild {
namespace {

// The build gives forward slashes; the program joins with backslashes.
std::string WindowsPath(std::string path) {
    // Rewrites each slash in the copy it was handed, so a build path such as C:/x/y comes back as
    // C:\x\y, and the expected messages below show the path as the program itself would join it.
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Both fakes share the library's file name but sit in different directories, which the build
// passes in as FAKE_STORE_DIR and FAKE_STORE_WITHOUT_PUT_DIR; only the second lacks VmxPut.
const std::string kFake = WindowsPath(FAKE_STORE_DIR) + "\\vbis4032.dll";
const std::string kFakeWithoutPut = WindowsPath(FAKE_STORE_WITHOUT_PUT_DIR) + "\\vbis4032.dll";

TEST(WindowsStoreLibraryTest, FindsEveryOperationOfTheLoadedLibrary) {
    windows::WindowsStoreLibrary library;
    EXPECT_EQ(library.FileName(), "vbis4032.dll");
    // Lookup needs a loaded module, so Load comes first; each of the seven names must then resolve
    // to a non-null address.
    library.Load(kFake);
    for (const char *name :
         {"VmxKill", "VmxCreate", "VmxOpen", "VmxPut", "VmxClose", "VmxRename", "VmxVerify"}) {
        // The streamed name shows which lookup failed, since all seven run in one test.
        EXPECT_NE(library.Lookup(name), nullptr) << name;
    }
}

// The full path is loaded, not a library of the same name the process has
// loaded already: here the build without VmxPut, loaded first.
TEST(WindowsStoreLibraryTest, LoadsTheFileAtThePathGiven) {
    // Loaded first, so the process already holds a module named vbis4032.dll when the second
    // object loads the other file of that name.
    windows::WindowsStoreLibrary without_put;
    without_put.Load(kFakeWithoutPut);
    windows::WindowsStoreLibrary library;
    library.Load(kFake);
    // Succeeds only if the second Load took the file at kFake rather than the module already
    // loaded under the same name.
    EXPECT_NE(library.Lookup("VmxPut"), nullptr);
    // The first object still answers from its own module, which has no VmxPut.
    EXPECT_THROW(without_put.Lookup("VmxPut"), PlatformError);
}

TEST(WindowsStoreLibraryTest, TellsTheOperatorInItalianWhatIsWrongAndWhatToDo) {
    const std::string advice =
        "\nCopiare accanto al programma la libreria vbis4032.dll fornita insieme a esso.";
    // One that is there may be the suite's: never to be replaced blindly.
    const std::string present_advice =
        "\nSe è la libreria della procedura, non va sostituita: avvisare chi fornisce il "
        "programma. Altrimenti copiare accanto al programma la libreria vbis4032.dll fornita "
        "insieme a esso.";
    // A file with the library's name but text content: it exists, so loading it fails for a reason
    // other than absence and must give the advice for a library that is there.
    windows::TempDir dir;
    dir.AddFile("vbis4032.dll", 0, "not a library");
    // Never created, so the load fails and the path has no attributes, the one case reported as
    // missing.
    const std::string missing_file = dir / "vbis4032.dll.missing";
    const std::string not_a_library = dir / "vbis4032.dll";
    // Each row runs an optional setup Load of library, then an optional Load and an optional
    // Lookup, one of which must throw; an empty string skips its step.
    struct Row {
        const char *what;
        std::string library;  // empty: nothing loaded
        std::string load;
        std::string lookup;
        std::string text;
        std::string detail_names;
    };
    for (const Row &row : {
             Row{"missing file", "", missing_file, "",
                 "Manca la libreria degli archivi " + missing_file + "." + advice, missing_file},
             Row{"not a library", "", not_a_library, "",
                 "Impossibile caricare la libreria degli archivi " + not_a_library + "." +
                     present_advice,
                 not_a_library},
             Row{"missing operation", kFakeWithoutPut, "", "VmxPut",
                 "La libreria degli archivi " + kFakeWithoutPut +
                     " non ha l'operazione VmxPut: non è la versione adatta al programma." +
                     present_advice,
                 "VmxPut"},
             Row{"operation the fake never exports", kFake, "", "VmxGet",
                 "La libreria degli archivi " + kFake +
                     " non ha l'operazione VmxGet: non è la versione adatta al programma." +
                     present_advice,
                 "VmxGet"},
             Row{"nothing loaded", "", "", "VmxKill",
                 "Errore interno del programma: l'operazione VmxKill è cercata prima di caricare "
                 "la libreria degli archivi.\nAvvisare chi fornisce il programma.",
                 "VmxKill"},
             Row{"second load", kFake, kFake, "",
                 "Errore interno del programma: la libreria degli archivi " + kFake +
                     " è già caricata.\nAvvisare chi fornisce il programma.",
                 kFake},
         }) {
        SCOPED_TRACE(row.what);
        windows::WindowsStoreLibrary library;
        // Outside the try, so an exception from this setup load is not matched against the row and
        // fails the test on its own.
        if (!row.library.empty()) library.Load(row.library);
        try {
            if (!row.load.empty()) library.Load(row.load);
            if (!row.lookup.empty()) library.Lookup(row.lookup);
            // Reached only when neither step threw, which counts as wrong for every row.
            ADD_FAILURE() << "no error";
        } catch (const PlatformError &error) {
            // The operator's text is compared whole; the detail may carry the system's own
            // wording, so it is only searched for the path or operation name.
            EXPECT_EQ(error.what(), row.text);
            EXPECT_NE(error.detail().find(row.detail_names), std::string::npos) << error.detail();
        }
    }
}

// Each pair is converted both ways, so ToLibraryText and FromLibraryText must be exact inverses on
// these texts, the empty one included.
TEST(WindowsStoreLibraryTest, GivesTheLibraryTextsInTheAnsiCodePage) {
    struct Row {
        const char *utf8;
        const char *ansi;
    };
    const Row rows[] = {
        {"C:\\dati\\temp", "C:\\dati\\temp"},
        {"C:\\dati\\società\\temp", "C:\\dati\\societ\xE0\\temp"},
        {"Z:\\€ œ Ÿ ÿ", "Z:\\\x80 \x9C \x9F \xFF"},
        {"", ""},
    };
    windows::WindowsStoreLibrary library;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(library.ToLibraryText(row.utf8), row.ansi);
        EXPECT_EQ(library.FromLibraryText(row.ansi), row.utf8);
    }
}

// Best fit would turn "Gdańsk" into "Gdansk", another folder: refused.
TEST(WindowsStoreLibraryTest, ATextOutsideTheAnsiCodePageIsRefusedWithAReason) {
    windows::WindowsStoreLibrary library;
    // Each path holds a character with no form in the code page, so conversion must throw rather
    // than hand back an altered path.
    for (const char *text : {"C:\\Gdańsk\\temp", "C:\\日本\\temp", "C:\\ā"}) {
        SCOPED_TRACE(text);
        try {
            library.ToLibraryText(text);
            ADD_FAILURE() << "converted";
        } catch (const PlatformError &error) {
            // The expected 1252 is what GetACP() must return while this runs, so the test assumes
            // a system whose ANSI code page is 1252.
            EXPECT_EQ(std::string(error.what()),
                      "Il percorso \"" + std::string(text) +
                          "\" ha caratteri che la libreria degli archivi non può ricevere "
                          "(codifica del sistema 1252).\nL'ostacolo è il nome della cartella del "
                          "programma o di una di quelle che la contengono: va rinominata con sole "
                          "lettere dell'alfabeto latino (spostare il programma non serve: deve "
                          "stare nella cartella degli archivi).");
        }
    }
}

}  // namespace
}  // namespace rebuild
