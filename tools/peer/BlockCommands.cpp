// kyt-peer's block transfer commands: a block backup into a store (or a discard sink), an
// image rebuilt from the store, and bare-metal restores from the store or an image file.
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "tools/peer/BackupServer.h"
#include "tools/peer/PeerCommands.h"
#include "tools/peer/RestoreStreamer.h"

namespace kyt { namespace peer {

namespace {

// A command's settings: "key=value,key,..." ("-" for none). Keys may repeat.
class Settings {
public:
    // Splits the text at commas and each item at its first '=', so a value may hold further '='
    // signs but no comma. "store=/a,seed" gives store the value "/a" and seed an empty one. Empty
    // text or "-" leaves no settings at all. A key outside `known` throws, so a mistyped name
    // stops the command instead of being ignored.
    Settings(const std::string& text, const std::set<std::string>& known) {
        if (text.empty() || text == "-") return;
        std::vector<std::string> items;
        boost::algorithm::split(items, text, [](char c) { return c == ','; });
        for (const std::string& item : items) {
            const std::size_t eq = item.find('=');
            const std::string key = item.substr(0, eq);
            if (!known.count(key)) throw std::invalid_argument("unknown setting: " + key);
            m_values.emplace(key, eq == std::string::npos ? std::string() : item.substr(eq + 1));
        }
    }
    bool Has(const std::string& key) const { return m_values.count(key) != 0; }
    std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
        const auto it = m_values.find(key);
        return it == m_values.end() ? fallback : it->second;
    }
    // Gives the values of a repeated key in command-line order, because a multimap keeps equal
    // keys in the order they were inserted. Repeatable settings such as exclude or mysql are read
    // here, since Get answers with a single value.
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> out;
        for (auto r = m_values.equal_range(key); r.first != r.second; ++r.first) out.push_back(r.first->second);
        return out;
    }
    // A number within [min, max]; `fallback` when absent.
    long long Number(const std::string& key, long long fallback, long long min = 0,
                     long long max = std::numeric_limits<long long>::max()) const {
        // The fallback is returned as it is, without being held against min and max.
        if (!Has(key)) return fallback;
        const std::string text = Get(key);
        std::size_t used = 0;
        long long value = 0;
        try {
            // Base 0 lets stoll choose the base from the prefix: "16" and "0x10" both give 16, and
            // "010" gives 8.
            value = std::stoll(text, &used, 0);
        } catch (const std::exception&) {
            // Text that is no number and a number too large for long long both end up in the one
            // error below, which names the key.
            used = 0;
        }
        // `used` must cover the whole text, so "12k" fails with used 2 against size 3. A key given
        // without a value has empty text and is refused too, rather than read as 0.
        if (text.empty() || used != text.size() || value < min || value > max) {
            throw std::invalid_argument("bad value for " + key + ": " + text);
        }
        return value;
    }

private:
    std::multimap<std::string, std::string> m_values;
};

// The Settings constructor refuses keys that are not listed here, so a new backup setting has to
// be added to this set as well as to backupOptions or backupCommand and to the help text.
const std::set<std::string> kBackupSettings = {
    "store", "discard", "compression", "level", "previous", "key-out", "seed", "force-md5", "verify", "threads",
    "disk-rate", "net-rate", "exclude", "exclude-recursive", "mysql", "md5", "integrity", "alter-sum", "encrypt"};
// Shared by restore and restore-image; block-size and used are read only by restore-image.
const std::set<std::string> kRestoreSettings = {
    "block-size", "used", "encoding", "per-message", "seed", "in-order", "corrupt-zlib", "disconnect-after",
    "send-block-size", "send-block-count", "send-alloc-count", "encrypted-flag", "encrypt"};

// Reads a key or password file. Trimming drops the blanks around the line and the '\r' of a file
// with Windows line ends, so a password cannot begin or end with white space. An empty file throws
// just like an unreadable one, because getline then gets nothing.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) throw std::invalid_argument("cannot read " + path);
    boost::algorithm::trim(line);
    return line;
}

// A backup named on the command line: a session key in hex, "latest" (the newest in the
// store) or "latest:CONTENT_ID" (the newest of that volume).
const StoreLayer& findBackup(const BlockStore& store, const std::string& name) {
    // Stays null in each branch that finds nothing, so the three forms of the name share one
    // error. The reference handed back points at a layer owned by the store and must not outlive
    // it.
    const StoreLayer* layer = nullptr;
    if (name == "latest") {
        const auto layers = store.Layers();
        if (!layers.empty()) layer = layers.back();
    } else if (name.compare(0, 7, "latest:") == 0) {
        layer = store.Latest(name.substr(7));
    } else {
        // Anything else is taken as hex, so a name that is not valid hex throws from Unhex before
        // the store is searched.
        layer = store.Find(Unhex(name));
    }
    if (!layer) throw std::runtime_error("no backup " + name + " in the store " + store.dir().string());
    return *layer;
}

// Maps the known names to the numbers of the request. Other text must be a decimal number that
// fits 32 bits and is sent as given, so types beyond 0, 1 and 2 can be requested. For "7x" stoul
// uses one character of two, and the check below refuses it.
uint32_t compressionType(const std::string& name) {
    if (name.empty() || name == "none") return 0;
    if (name == "zlib") return 1;
    if (name == "quicklz" || name == "qlz") return 2;
    std::size_t used = 0;
    const unsigned long value = std::stoul(name, &used);
    if (used != name.size() || value > 0xffffffffUL) throw std::invalid_argument("bad compression: " + name);
    return static_cast<uint32_t>(value);
}

// "PORT:LOGIN:PASSWORD_FILE[:DB+DB...]"; the password is read from the file, never from
// the command line.
net::DatabaseInfo mysqlEntry(const std::string& text) {
    // Because ':' separates the fields, neither the login nor the password file's path can contain
    // one. "3306:root:/tmp/pw:a+b" gives four parts, the last naming the databases a and b.
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == ':'; });
    if (parts.size() < 3 || parts.size() > 4) throw std::invalid_argument("mysql=PORT:LOGIN:PASSWORD_FILE[:DB+DB]: " + text);
    net::DatabaseInfo db;
    db.set_type(net::DatabaseInfo::MySQL);
    db.set_port(std::stoi(parts[0]));
    db.set_login(parts[1]);
    // An empty third field means an empty password, and no file is read.
    db.set_pass(parts[2].empty() ? std::string() : firstLine(parts[2]));
    if (parts.size() == 4 && !parts[3].empty()) {
        std::vector<std::string> names;
        // Databases are joined with '+' because commas already separate settings and colons the
        // fields of this entry.
        boost::algorithm::split(names, parts[3], [](char c) { return c == '+'; });
        for (const auto& n : names) db.add_databases(n);
    }
    return db;
}

// A transfer that finished with problems counts as a failure; an agent's refusal or error
// answer as the agent's error.
int exitStatus(TransferOutcome outcome, bool ok) {
    // `ok` matters only for a finished transfer; the other outcomes have their status whatever it
    // says.
    switch (outcome) {
        case TransferOutcome::Finished: return ok ? kExitOk : kExitFailure;
        case TransferOutcome::Error:
        case TransferOutcome::Busy:
        case TransferOutcome::Refused: return kExitAgentError;
        default: return kExitFailure;
    }
}

// Turns the settings into the request for the agent and the way the peer will answer it. It is
// also used to check a command line, with `store` null, so it must cope without a store. Bad
// values throw, though files named by previous=@KEYFILE and mysql are read on the way.
BackupOptions backupOptions(const std::string& contentId, const Settings& s, const BlockStore* store) {
    BackupOptions o;
    o.request = MakeBackupRequest(contentId, compressionType(s.Get("compression")),
                                  static_cast<uint32_t>(s.Number("level", 1, 0, 0xffffffffLL)));
    o.discard = s.Has("discard");
    o.encrypt = s.Has("encrypt");
    const std::string previous = s.Get("previous", "none");
    if (previous == "latest") {
        // With no store, or no earlier backup of this volume in it, the session key stays unset
        // and the request goes out as it would with previous=none.
        const StoreLayer* latest = store ? store->Latest(contentId) : nullptr;
        if (latest) o.request.set_session_key(latest->info().key);
    } else if (!previous.empty() && previous[0] == '@') {
        // '@' is followed by the path of a file holding the key in hex, the form key-out writes.
        o.request.set_session_key(Unhex(firstLine(previous.substr(1))));
    } else if (previous != "none") {
        o.request.set_session_key(Unhex(previous));
    }
    o.request.set_is_seed(s.Has("seed"));
    o.request.set_force_md5_check(s.Has("force-md5"));
    if (s.Has("verify")) o.request.set_verify_integrity(true);
    // Optional limits are set only when they were given, so a field left unset in the message
    // stays distinct from one set to 0. The thread limit accepts the full int32 range, zero and
    // negative numbers included.
    if (s.Has("threads")) {
        o.request.set_thread_limit(static_cast<int32_t>(
            s.Number("threads", 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
    }
    if (s.Has("disk-rate")) o.request.set_disk_rate_limit(static_cast<uint32_t>(s.Number("disk-rate", 0, 0, 0xffffffffLL)));
    if (s.Has("net-rate")) o.request.set_network_rate_limit(static_cast<uint32_t>(s.Number("net-rate", 0, 0, 0xffffffffLL)));
    // Plain exclusions are added first and recursive ones after them, each group in command-line
    // order, whatever the order in which the two kinds were mixed.
    for (const auto& recursive : {false, true}) {
        for (const auto& pattern : s.All(recursive ? "exclude-recursive" : "exclude")) {
            net::FileExclusion* x = o.request.add_file_exclusions();
            x->set_is_recursive(recursive);
            x->set_exclusion_pattern(pattern);
            x->set_is_advanced(false);
        }
    }
    for (const auto& entry : s.All("mysql")) *o.request.add_db_info() = mysqlEntry(entry);
    const std::string md5 = s.Get("md5", "store");
    if (md5 != "store" && md5 != "exhausted") throw std::invalid_argument("md5=store|exhausted");
    o.md5Answers = md5 == "store" ? Md5Answers::FromStore : Md5Answers::Exhausted;
    const std::string integrity = s.Get("integrity", "sums");
    if (integrity == "sums") {
        o.integrityAnswers = IntegrityAnswers::Sums;
    } else if (integrity == "empty") {
        o.integrityAnswers = IntegrityAnswers::Empty;
    } else if (integrity == "other") {
        o.integrityAnswers = IntegrityAnswers::NotABlockStream;
    } else {
        throw std::invalid_argument("integrity=sums|empty|other");
    }
    // The setting may be repeated, once for each block number.
    for (const auto& n : s.All("alter-sum")) o.alterIntegritySums.insert(std::stoull(n));
    return o;
}

// Runs one backup: a[0] is the content id and a[1] the settings. The store is opened before the
// options are built, because previous=latest looks up its key there.
int backupCommand(CommandContext& ctx, const std::vector<std::string>& a) {
    const Settings s(a.at(1), kBackupSettings);
    // Stays null without store=, and the options and the server are then given a null pointer. It
    // is declared before the server, so it is destroyed after it.
    std::unique_ptr<BlockStore> store;
    if (s.Has("store")) store.reset(new BlockStore(s.Get("store")));
    const BackupOptions o = backupOptions(a.at(0), s, store.get());
    BackupServer server(ctx.peer, store.get());
    const BackupResult r = server.Run(o);
    for (const auto& p : r.problems) ctx.out << "backup: problem: " << p << std::endl;
    ctx.out << "backup: " << r.Summary() << std::endl;
    // One line of key=value fields, with "-" standing for a missing key so that the field is never
    // empty.
    ctx.out << "backup-summary: outcome=" << ToString(r.outcome) << " need_md5s=" << r.needMd5s()
            << " blocks=" << r.blocksReceived << " data_bytes=" << r.rawBytes << " wire_bytes=" << r.wireBytes
            << " stream_seconds=" << r.streamSeconds << " seconds=" << r.seconds
            << " md5_exchanges=" << r.md5Exchanges.size() << " problems=" << r.problemCount
            << " stored=" << r.committed << " key=" << (r.newKey().empty() ? "-" : Hex(r.newKey())) << std::endl;
    // Without a new key the file is left untouched, so a key from an earlier run survives there.
    // The line written can be passed to a later backup as previous=@FILE.
    if (s.Has("key-out") && !r.newKey().empty()) {
        std::ofstream out(s.Get("key-out"));
        out << Hex(r.newKey()) << "\n";
    }
    return exitStatus(r.outcome, r.ok());
}

// Serves both restore commands, and their checks, which build the options and throw them away. It
// opens no store or image.
RestoreOptions restoreOptions(const std::string& device, const Settings& s) {
    RestoreOptions o;
    o.targetPath = device;
    o.encrypt = s.Has("encrypt");
    o.encryptedFlag = s.Has("encrypted-flag");
    o.maxBlocksPerMessage = static_cast<unsigned>(s.Number("per-message", 16, 1, 1 << 20));
    o.seed = static_cast<uint64_t>(s.Number("seed", 1));
    // Shuffling is the default; in-order turns it off.
    o.shuffle = !s.Has("in-order");
    const std::string encoding = s.Get("encoding", "mixed");
    const std::map<std::string, RestoreEncoding> encodings = {{"mixed", RestoreEncoding::Mixed},
                                                               {"raw", RestoreEncoding::Raw},
                                                               {"zlib", RestoreEncoding::Zlib},
                                                               {"quicklz", RestoreEncoding::QuickLz}};
    // Tested before the lookup so that a wrong name gives the list of choices instead of the
    // out_of_range of at().
    if (!encodings.count(encoding)) throw std::invalid_argument("encoding=mixed|raw|zlib|quicklz");
    o.encoding = encodings.at(encoding);
    // This and the following overrides are written only when the setting is present, which leaves
    // the option's own default in place otherwise. Naming one without a number is an error, not a
    // 0.
    if (s.Has("corrupt-zlib")) o.corruptZlibBlock = static_cast<uint64_t>(s.Number("corrupt-zlib", 0));
    if (s.Has("disconnect-after")) o.disconnectAfterMessages = static_cast<std::size_t>(s.Number("disconnect-after", 0));
    if (s.Has("send-block-size")) o.blockSize = static_cast<uint32_t>(s.Number("send-block-size", 0, 0, 0xffffffffLL));
    if (s.Has("send-block-count")) o.blockCount = static_cast<uint64_t>(s.Number("send-block-count", 0));
    if (s.Has("send-alloc-count")) o.allocCount = static_cast<uint64_t>(s.Number("send-alloc-count", 0));
    return o;
}

// The common end of restore and restore-image, which differ only in the BlockSource they pass in.
// It streams the blocks, prints a readable line and a key=value line, and turns the outcome into
// the exit status.
int restoreWith(CommandContext& ctx, BlockSource& source, const std::string& device, const Settings& s) {
    const RestoreResult r = RestoreStreamer(ctx.peer).Run(source, restoreOptions(device, s));
    ctx.out << "restore: " << r.Summary() << std::endl;
    ctx.out << "restore-summary: outcome=" << ToString(r.outcome) << " blocks=" << r.blocksSent
            << " messages=" << r.sent.size() << " data_bytes=" << r.rawBytes << " wire_bytes=" << r.wireBytes
            << " stream_seconds=" << r.streamSeconds << " seconds=" << r.seconds << std::endl;
    return exitStatus(r.outcome, r.ok());
}

}  // namespace

// Appends four commands to the list. Each has `run`; the three that need a connection also have
// `check`, which goes through the arguments and throws on bad ones without needing a
// CommandContext.
void AddBlockCommands(std::vector<PeerCommand>& list) {
    PeerCommand backup;
    backup.name = "backup";
    backup.args = {"CONTENT_ID", "SETTINGS"};
    backup.help =
        "block backup of a volume; SETTINGS is \"-\" or a comma-separated list of: store=DIR (keeps the backup), "
        "discard (keeps nothing), compression=none|zlib|quicklz|N, level=N, previous=none|latest|HEX|@KEYFILE, "
        "key-out=FILE, seed, force-md5, verify, threads=N, disk-rate=N, net-rate=N, exclude=PATTERN, "
        "exclude-recursive=PATTERN, mysql=PORT:LOGIN:PASSWORD_FILE[:DB+DB], md5=store|exhausted, "
        "integrity=sums|empty|other, alter-sum=BLOCK, encrypt";
    backup.needsConnection = true;
    backup.check = [](const std::vector<std::string>& a) {
        const Settings s(a.at(1), kBackupSettings);
        if (!s.Has("store") && !s.Has("discard")) throw std::invalid_argument("backup needs store=DIR or discard");
        // Called only for the errors it may throw; the options are dropped. The null store means
        // that previous=latest is accepted here without being looked up.
        backupOptions(a.at(0), s, nullptr);
    };
    backup.run = backupCommand;
    list.push_back(backup);

    PeerCommand rebuild;
    rebuild.name = "rebuild-image";
    rebuild.args = {"STORE", "BACKUP", "IMAGE"};
    rebuild.help = "write the volume image of a stored backup (HEX key, latest or latest:CONTENT_ID); no connection";
    rebuild.needsConnection = false;
    rebuild.run = [](CommandContext& ctx, const std::vector<std::string>& a) {
        const BlockStore store(a.at(0));
        const StoreLayer& layer = findBackup(store, a.at(1));
        // The full key is passed on, so a backup chosen as "latest" is pinned to one layer for
        // both the image and the chain length printed below.
        const RebuildResult r = store.RebuildImage(layer.info().key, a.at(2));
        ctx.out << "rebuild-image: backup " << layer.info().id << " of " << layer.info().contentId << " ("
                << store.Chain(layer.info().key).layers().size() << " in its chain): " << r.written << " of "
                << r.allocated << " allocated blocks written to " << a.at(2) << " (" << r.imageBytes << " bytes)";
        // An image with gaps is still written, but the command reports the first missing block and
        // ends with a failure status.
        if (!r.complete()) ctx.out << "; " << r.missing << " blocks missing, the first " << r.firstMissing.front();
        ctx.out << std::endl;
        return int(r.complete() ? kExitOk : kExitFailure);
    };
    list.push_back(rebuild);

    PeerCommand restore;
    restore.name = "restore";
    restore.args = {"STORE", "BACKUP", "DEVICE", "SETTINGS"};
    restore.help =
        "bare-metal restore of a stored backup onto the agent's DEVICE; SETTINGS is \"-\" or a comma-separated "
        "list of: encoding=mixed|raw|zlib|quicklz, per-message=N, seed=N, in-order, corrupt-zlib=BLOCK, "
        "disconnect-after=MESSAGES, send-block-size=N, send-block-count=N, send-alloc-count=N, encrypted-flag, "
        "encrypt";
    restore.needsConnection = true;
    // Parses the settings and drops the result; whether the store and the backup exist is first
    // found out in `run`.
    restore.check = [](const std::vector<std::string>& a) { restoreOptions(a.at(2), Settings(a.at(3), kRestoreSettings)); };
    restore.run = [](CommandContext& ctx, const std::vector<std::string>& a) {
        const BlockStore store(a.at(0));
        StoreSource source(store, findBackup(store, a.at(1)).info().key);
        return restoreWith(ctx, source, a.at(2), Settings(a.at(3), kRestoreSettings));
    };
    list.push_back(restore);

    PeerCommand restoreImage;
    restoreImage.name = "restore-image";
    restoreImage.args = {"IMAGE", "DEVICE", "SETTINGS"};
    restoreImage.help =
        "bare-metal restore of an image file onto the agent's DEVICE; SETTINGS as for restore, plus "
        "block-size=N (needed) and used=FILE (\"start length\" lines; default every block)";
    restoreImage.needsConnection = true;
    restoreImage.check = [](const std::vector<std::string>& a) {
        const Settings s(a.at(2), kRestoreSettings);
        // Only this command needs the block size from the user: an image file is plain bytes,
        // whereas a stored backup records its own.
        if (!s.Has("block-size")) throw std::invalid_argument("restore-image needs block-size=N");
        restoreOptions(a.at(1), s);
    };
    restoreImage.run = [](CommandContext& ctx, const std::vector<std::string>& a) {
        const Settings s(a.at(2), kRestoreSettings);
        // Left empty without used=FILE, which is different from a list with no extents: the first
        // stands for every block, the second for none.
        std::optional<std::vector<Extent>> used;
        if (s.Has("used")) used = ReadExtentList(s.Get("used"));
        ImageSource source(a.at(0), static_cast<uint32_t>(s.Number("block-size", 0, 1, 0xffffffffLL)), used);
        return restoreWith(ctx, source, a.at(1), s);
    };
    list.push_back(restoreImage);
}

}}  // namespace kyt::peer
