// The dynamic-loader seam on the recording fake of the store library: what
// it finds, and the reasons it gives when it finds nothing.
#include "platform/posix/posix_store_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform_error.h"

namespace rebuild {
namespace {

// The fakes carry the real library's file name, so their paths end in the name FileName reports;
// the second one, as the rows below show, lacks VmxPut.
const std::string kFake = std::string(FAKE_STORE_DIR) + "/libvbis4032.so";
const std::string kFakeWithoutPut = std::string(FAKE_STORE_WITHOUT_PUT_DIR) + "/libvbis4032.so";

// Lookup throws instead of returning null, so a missing name ends this test with that exception
// rather than failing the EXPECT.
TEST(PosixStoreLibraryTest, FindsEveryOperationOfTheLoadedLibrary) {
    posix::PosixStoreLibrary library;
    library.Load(kFake);
    for (const char *name : {"VmxKill", "VmxCreate", "VmxOpen", "VmxPut", "VmxClose"}) {
        EXPECT_NE(library.Lookup(name), nullptr) << name;
    }
}

TEST(PosixStoreLibraryTest, TellsTheOperatorInItalianWhatIsWrongAndWhatToDo) {
    const std::string advice =
        "\nCopiare accanto al programma la libreria libvbis4032.so fornita insieme a esso.";
    struct Row {
        const char *what;
        std::string library;  // empty: nothing loaded
        std::string load;
        std::string lookup;
        std::string text;
        std::string detail_names;  // in the loader's own reason
    };
    // The directory exists but this file does not, so stat reports ENOENT and Load chooses the
    // missing-library text.
    const std::string missing_file = std::string(FAKE_STORE_DIR) + "/no-such-library.so";
    // An existing file that is not a shared library: dlopen refuses it while stat succeeds, which
    // leads to the cannot-load text instead.
    const std::string not_a_library = PROGRAM_DIR_PROBE;
    for (const Row &row : {
             Row{"missing file", "", missing_file, "",
                 "Manca la libreria degli archivi " + missing_file + "." + advice, missing_file},
             Row{"not a library", "", not_a_library, "",
                 "Impossibile caricare la libreria degli archivi " + not_a_library + "." + advice,
                 not_a_library},
             Row{"missing operation", kFakeWithoutPut, "", "VmxPut",
                 "La libreria degli archivi " + kFakeWithoutPut +
                     " non ha l'operazione VmxPut: non è la versione adatta al programma." + advice,
                 "VmxPut"},
             Row{"operation the fake never exports", kFake, "", "VmxGet",
                 "La libreria degli archivi " + kFake +
                     " non ha l'operazione VmxGet: non è la versione adatta al programma." + advice,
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
        posix::PosixStoreLibrary library;
        // The preparing load stays outside the try, so only the step under test can raise the
        // caught error. In the second-load row the message names path_, the first load's path.
        if (!row.library.empty()) library.Load(row.library);
        try {
            if (!row.load.empty()) library.Load(row.load);
            if (!row.lookup.empty()) library.Lookup(row.lookup);
            ADD_FAILURE() << "no error";
        } catch (const PlatformError &error) {
            EXPECT_EQ(error.what(), row.text);
            // In the loader's rows the detail is dlerror's reason, which names the file or the
            // symbol; in the two internal errors it is the text Load or Lookup builds itself.
            EXPECT_NE(error.detail().find(row.detail_names), std::string::npos) << error.detail();
        }
    }
}

}  // namespace
}  // namespace rebuild
