// The temporary files of one release, beside the installed file: NAME.tmp.gz
// for what is downloaded (a gzip release or a delta) and NAME.tmp for the
// content that is verified and installed. Each is created afresh and ours
// alone (whatever others of the folder's users put at its name is removed,
// never followed or shared), only in the folder that the name still leads
// to, worked on through its descriptor, and removed when the update ends,
// unless it is to stay. What a broken download of a by-hash/ object brought
// waits for the next one in the state folder (parts.h), never here.
#pragma once

#include <cstdint>

#include "console.h"
#include "holders.h"
#include "names.h"
#include "target.h"

class ReleaseFiles {
public:
    // The files of target's release, in target's folder.
    explicit ReleaseFiles(const Target& target);
    ~ReleaseFiles();
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    int folder() const { return folder_; }
    int download() const { return download_.get(); }
    int content() const { return content_.get(); }
    // NAME.tmp.gz and NAME.tmp as the console shows them.
    const char* downloadShown() const { return downloadShown_.get(); }
    const char* contentShown() const { return contentShown_.get(); }
    const char* contentBase() const { return names_.contentBase; }

    // Each creates its file afresh; false with errno set and kept for createError.
    bool createDownload() { return create(download_, names_.downloadBase); }
    bool createContent() { return create(content_, names_.contentBase); }
    // Why the last file could not be created, which its message names after
    // the clean-up has run; set here by the sink that failed to open on it.
    int createError() const { return createError_; }
    void noteCreateError(int error) { createError_ = error; }
    // The room of a file goes only with its last descriptor and its name.
    void dropDownload() { drop(download_, names_.downloadBase); }
    void dropContent() { drop(content_, names_.contentBase); }
    // NAME.tmp stays, with what it holds, when the update ends.
    void keepContent() { keepContent_ = true; }
    // What a broken download of the by-hash/ object brought is kept as its
    // part for the next download of the object, and NAME.tmp.gz goes.
    void keepDownloadAs(const char* object);
    // Once the file is up to date, the parts that earlier versions of this
    // program kept beside it, NAME.tmp-OBJECT, are of no use: those of ours
    // of a part's form go. Nothing reads them any more.
    void dropOldParts();
    // Takes the part that an earlier download of object left (of at most
    // limit bytes, when limit is above 0) as NAME.tmp.gz; returns the bytes
    // it holds, 0 when there is none to take.
    int64_t resumeDownload(const char* object, int64_t limit);
    // NAME.tmp has gone by itself (renamed into place, or removed in its turn).
    void contentGone();

private:
    bool create(FileDescriptor& file, const char* base);
    void drop(FileDescriptor& file, const char* base);

    // The names of the two files, whole and in the folder.
    struct Names {
        explicit Names(const Target& target);
        char download[kTempNameSize];
        char downloadBase[kTempNameSize];
        char content[kTempNameSize];
        char contentBase[kTempNameSize];
    };

    const Target& target_;
    int folder_; // the target's
    int createError_;
    Names names_;
    ConsoleText downloadShown_;
    ConsoleText contentShown_;
    FileDescriptor download_{-1};
    FileDescriptor content_{-1};
    bool keepContent_ = false;
};
