// Property test of the configuration load and the way to OP with ENI files as configuration tools
// write them: for every seed a random simulated segment of the example devices (a coupler, then a
// random line of digital and analog terminals and drives) and an ENI for it, written from the
// devices' ESI files the way a configuration tool writes one, with a random choice of what such
// tools add: Requires on the init commands, the time-outs of the CoE init commands, the
// mailbox-states area with the slaves' status bits (and slaves read only through their bit),
// bootstrap mailboxes (and the way to BOOT and back), PreviousPort, the DC element and DC init
// commands, PDO exclusions and the alternative PDO assignment of the drives, SyncManager sizes, CoE
// profiles, the master's EoE settings, a second, slower cyclic task for the drives, the tasks'
// Priority, TaskId and Comment, variable comments, the ports' physics, and the cyclic frames laid
// out in the images as tools lay them out or left to the master. Every ENI must load and take the
// segment to OP in-process, where the process data comes and goes as the ENI lays it out, and
// back to INIT.
//
// The seeds run are 1 to 8; TARN_ENI_SEED=n runs that seed alone, TARN_ENI_SEEDS=n the seeds 1 to
// n. A failure names its seed and leaves the segment and the ENI in the test's temporary folder.
#include "resmgr/server.h"
#include "sim/description/esi.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::sim::EsiDevice;
using tarn::sim::EsiFile;
using tarn::sim::Pdo;
using tarn::sim::PdoEntry;
using tarn_test::eventually;
using tarn_test::IniFile;
using tarn_test::library_section;

// Logical base addresses of the process data. The two areas lie 0x800 apart, so the outputs of a
// whole segment must stay within 2048 bytes, or the last slaves' output FMMUs would reach into the
// inputs.
constexpr std::uint32_t kOutputsAddress = 0x01000000;
constexpr std::uint32_t kInputsAddress = 0x01000800;
// Far from the process data, so that the one-bit FMMUs of the mailbox states cannot share a
// logical byte with a slave's inputs or outputs.
constexpr std::uint32_t kMailboxStatesAddress = 0x09000000;
// command() compares a command's Ado with these two to tell AL commands from the rest. The cyclic
// read in frame() spells the status register in decimal, 304.
constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint16_t kAlStatus = 0x0130;

// One device type the segment can hold. The ESI name serves twice: device() looks for it in the
// paths of the loaded files, and segment() writes it into the segment file.
struct Kind {
    const char* name; // the slave's name in the segment, numbered
    const char* esi;
    const char* type;
};

constexpr Kind kCoupler = {"coupler", "tarn-couplers.xml", "TN-EC1100"};
// segment() draws an index from 0 to 3 into this table with the bounds written out there, so a new
// entry is not picked until that range grows too.
constexpr Kind kTerminals[] = {
    {"di", "tarn-digital-io.xml", "TN-DI2008"},
    {"do", "tarn-digital-io.xml", "TN-DO2108"},
    {"ai", "tarn-analog-in.xml", "TN-AI3004"},
    {"drive", "tarn-servo.xml", "TN-SD5001"},
};

// Writes the low bytes of a value as hex, least significant byte first, as EtherCAT registers and
// CoE data take them: hex_le(1001, 2) turns 0x03E9 into "e903". Bits above the given number of
// bytes are dropped, so a length passed with 2 bytes must fit 16 bits.
std::string hex_le(std::uint64_t value, int bytes)
{
    std::string text;
    // Two digits and the terminating zero.
    char pair[3];
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        text += pair;
    }
    return text;
}

// Writes a number in the "#x" notation that ENI and ESI files use for hex, padded with zeros to
// the given digits: hex_word(0x80, 4) gives "#x0080". The digits are a minimum width; a larger
// value is not cut.
std::string hex_word(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "#x%0*x", digits, value);
    return text;
}

// Turns a CoE data type index into the name the ENI writes. An unknown type marks the test as
// failed but still returns a name, so that the ENI is written to its end and can be looked at.
const char* type_name(std::uint16_t coe_type)
{
    switch (coe_type) {
    case 0x0001:
        return "BOOL";
    case 0x0002:
        return "SINT";
    case 0x0003:
        return "INT";
    case 0x0004:
        return "DINT";
    case 0x0005:
        return "USINT";
    case 0x0006:
        return "UINT";
    case 0x0007:
        return "UDINT";
    case 0x0008:
        return "REAL";
    default:
        ADD_FAILURE() << "no type name for the example devices' type 0x" << std::hex << coe_type;
        return "UDINT";
    }
}

// One slave of the generated segment and what its ENI says of it.
struct Slave {
    std::string name; // the ENI's name, "di1 (TN-DI2008)"
    // Points into the fixture's loaded ESI files, as the PDO pointers below do. The files must
    // outlive the slaves, and the vector holding them must not change while slaves exist.
    const EsiDevice* device = nullptr;
    // 1001 plus the position. The test takes the index of a slave from its station by subtracting
    // 1001 again.
    std::uint16_t station = 0;
    std::uint16_t position = 0;
    std::uint32_t serial = 0;
    std::vector<const Pdo*> outputs; // the assigned RxPDOs
    std::vector<const Pdo*> inputs;  // the assigned TxPDOs
    // Whole bytes, rounded up over the sum of a direction's PDOs, not PDO by PDO. While segment()
    // adds up the entries, these hold bits.
    std::uint32_t output_bytes = 0, input_bytes = 0;
    // Byte offsets in the logical outputs and inputs that the cyclic commands carry.
    std::uint32_t output_offset = 0, input_offset = 0;
    int task = 0;             // the cyclic task whose frame carries its process data
    bool alternative = false; // a drive assigned its velocity PDOs through CoE
    // Stays -1 for a slave without a mailbox, or when the ENI has no mailbox-states area.
    // EniWriter::write() numbers the others.
    int status_bit = -1;      // its bit of the mailbox-states area
};

// Random choices, the seed's.
class Choices {
public:
    // The segment, the ENI and the output values of a run are drawn from one generator, one after
    // the other. A draw added, removed or moved therefore changes what each seed produces from
    // that point on, and an old failing seed may no longer show its failure.
    explicit Choices(unsigned seed) : random_(seed) {}
    // The draw is 0 to 99, so coin(70) is true for the 70 values 0 to 69, coin(0) never and
    // coin(100) always.
    bool coin(int percent = 50)
    {
        return std::uniform_int_distribution<int>(0, 99)(random_) < percent;
    }
    // Both bounds are included.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    std::mt19937 random_;
};

// Writes an ENI the way a configuration tool writes one, element after element in the order of
// the ENI schema.
class EniWriter {
public:
    // Draws the choices that hold for the whole ENI; those for a single command or slave are drawn
    // while writing. Both arguments are kept as references and must outlive the writer, and the
    // slaves must already have their tasks.
    EniWriter(Choices& choices, std::vector<Slave>& slaves) : c_(choices), slaves_(slaves)
    {
        requires_mode_ = c_.number(0, 3); // none, frame, cycle, a mix
        frame_layout_ = c_.coin();
        mailbox_states_ = c_.coin(60);
        eoe_ = c_.coin();
        physics_ = c_.coin(70);
        previous_port_ = c_.coin(70);
        sm_sizes_ = c_.coin(70);
        profiles_ = c_.coin();
        variable_comments_ = c_.coin();
        cyclic_extras_ = c_.coin(70);
        // Both are drawn even if there is one task or the priorities are not written, so these
        // settings do not shift the draws that follow.
        for (std::uint32_t& priority : priorities_) {
            priority = static_cast<std::uint32_t>(c_.number(0, 10));
        }
        // Cycle time of the second task in microseconds, two or four times the 1000 of the first.
        slow_cycle_ = c_.coin() ? 2000 : 4000;
        // The highest task number in use plus one. A segment whose draw allowed two tasks but
        // which has no drive stays at one task, so that no empty Cyclic element is written.
        for (const Slave& s : slaves_) {
            tasks_ = std::max(tasks_, s.task + 1);
        }
    }

    // Returns the whole ENI. The order of the steps matters: the status bits are counted first,
    // because the layout needs to know whether the first frame reads them; the layout comes next,
    // because the slaves' process data and the variables name places in the images. To be called
    // once per writer, as the text, the summary and the bootstrap list grow with each call.
    std::string write()
    {
        int bits = 0;
        // Bits are handed out without gaps in segment order: if just the slaves at positions 2 and
        // 4 have mailboxes, they get bits 0 and 1. The number is stored in the caller's slaves.
        for (Slave& s : slaves_) {
            if (mailbox_states_ && s.device->mailbox.present()) {
                s.status_bit = bits++;
            }
        }
        mailbox_bits_ = bits;
        lay_out();
        line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        line(0, "<EtherCATConfig Version=\"1.3\">");
        line(1, "<Config>");
        master();
        for (const Slave& s : slaves_) {
            slave(s);
        }
        cyclic();
        process_image();
        line(1, "</Config>");
        line(0, "</EtherCATConfig>");
        return out_.str();
    }

private:
    // Two blanks of indentation per level.
    void line(int depth, const std::string& text)
    {
        out_ << std::string(2 * depth, ' ') << text << '\n';
    }
    // The value goes out as it is, without escaping, so this suits numbers and fixed words. Names
    // and comments go through cdata().
    void element(int depth, const char* name, const std::string& value)
    {
        line(depth, std::string("<") + name + ">" + value + "</" + name + ">");
    }
    // Keeps characters such as & and < in names taken from the ESI files from breaking the XML.
    // The value must not contain the mark that closes a CDATA section.
    void cdata(int depth, const char* name, const std::string& value)
    {
        element(depth, name, "<![CDATA[" + value + "]]>");
    }

    // The Requires value of one command, or null for a command that is written without the
    // element. It may draw a random number, so it must be called once per command.
    const char* requires_value(bool al_command)
    {
        switch (requires_mode_) {
        case 1:
            return "frame";
        case 2:
            return "cycle";
        case 3: {
            // In the mixed mode each command draws for itself: a third without the element, a
            // third "frame", a third "cycle".
            const int pick = c_.number(0, 2);
            return pick == 0 ? nullptr : pick == 1 ? "frame" : "cycle";
        }
        default:
            // Even the mode that choices() calls "none" puts "cycle" on about a fifth of the AL
            // control and AL status commands, so the count printed beside it can be above zero.
            // Other commands draw nothing here.
            return al_command && c_.coin(20) ? "cycle" : nullptr;
        }
    }

    // What command() writes as one InitCmd. The defaults stand for elements left out: a negative
    // cnt writes no Cnt, an empty validate no Validate block.
    struct Command {
        std::vector<const char*> transitions;
        std::string comment;
        int cmd = 0;
        std::uint16_t adp = 0, ado = 0;
        std::string data;         // hex, or empty for DataLength
        std::uint32_t length = 0; // DataLength when data is empty
        int cnt = -1;
        bool before_slave = false;
        std::string validate, mask;
        std::uint32_t timeout = 0;
    };

    // A command of one slave with its data, expecting one answer.
    static Command to_slave(std::vector<const char*> transitions, std::string comment, int cmd,
                            std::uint16_t adp, std::uint16_t ado, std::string data)
    {
        Command k;
        k.transitions = std::move(transitions);
        k.comment = std::move(comment);
        k.cmd = cmd;
        k.adp = adp;
        k.ado = ado;
        k.data = std::move(data);
        // A single slave is addressed, by position or by station, so a plain read or write of it
        // returns a working counter of 1.
        k.cnt = 1;
        return k;
    }

    // A broadcast of the master's, before the slaves' commands.
    static Command broadcast(std::vector<const char*> transitions, std::string comment, int cmd,
                             std::uint16_t ado, std::string data, std::uint32_t length, int cnt)
    {
        // Address 0 is what to_slave() gets as Adp here; its expected answer of one slave is
        // replaced below, since a broadcast reaches the whole segment.
        Command k =
            to_slave(std::move(transitions), std::move(comment), cmd, 0, ado, std::move(data));
        // Taken into account just for commands without data; see the choice between DataLength and
        // Data in command().
        k.length = length;
        k.cnt = cnt;
        k.before_slave = true;
        return k;
    }

    // Writes one command for the master or a slave. The elements follow the sequence of the ENI
    // schema, so a new element has to go in at its place in that sequence, not at the end.
    void command(int depth, const Command& k)
    {
        line(depth, "<InitCmd>");
        for (const char* t : k.transitions) {
            element(depth + 1, "Transition", t);
        }
        if (k.before_slave) {
            element(depth + 1, "BeforeSlave", "true");
        }
        cdata(depth + 1, "Comment", k.comment);
        // The AL commands are recognised by their register alone, whether they are broadcasts of
        // the master or commands to one slave.
        if (const char* r = requires_value(k.ado == kAlControl || k.ado == kAlStatus)) {
            element(depth + 1, "Requires", r);
            ++summary_requires_;
        }
        element(depth + 1, "Cmd", std::to_string(k.cmd));
        element(depth + 1, "Adp", std::to_string(k.adp));
        element(depth + 1, "Ado", std::to_string(k.ado));
        // A command without data, such as the clearing of the FMMUs, gives just its length. One
        // with data gives no length, since the hex text implies it: "0200" is two bytes.
        if (k.data.empty()) {
            element(depth + 1, "DataLength", std::to_string(k.length));
        } else {
            element(depth + 1, "Data", k.data);
        }
        // Without Cnt the ENI states no expected working counter. The master's three broadcast
        // writes are left that way; its broadcast read of the slave count is not.
        if (k.cnt >= 0) {
            element(depth + 1, "Cnt", std::to_string(k.cnt));
        }
        element(depth + 1, "Retries", "3");
        // Makes the command a poll: the data read is compared under the mask until it matches or
        // the time runs out.
        if (!k.validate.empty()) {
            line(depth + 1, "<Validate>");
            element(depth + 2, "Data", k.validate);
            element(depth + 2, "DataMask", k.mask);
            element(depth + 2, "Timeout", std::to_string(k.timeout));
            line(depth + 1, "</Validate>");
        }
        line(depth, "</InitCmd>");
    }

    void master()
    {
        line(2, "<Master>");
        line(3, "<Info>");
        element(4, "Name", "generated");
        // The broadcast MAC address, a locally administered source address, and the EtherType of
        // EtherCAT.
        element(4, "Destination", "FFFFFFFFFFFF");
        element(4, "Source", "020000000001");
        element(4, "EtherType", "88A4");
        line(3, "</Info>");
        // Left out when the choice fell against the area, and also when no slave of the segment
        // has a mailbox, as the area would then have no bits.
        if (mailbox_bits_ > 0) {
            line(3, "<MailboxStates>");
            // The same address in decimal or in the "#x" form, so that both spellings are read
            // across the seeds. The identity numbers in slave() vary in the same way.
            element(4, "StartAddr",
                    c_.coin() ? std::to_string(kMailboxStatesAddress)
                              : hex_word(kMailboxStatesAddress, 8));
            element(4, "Count", std::to_string(mailbox_bits_));
            line(3, "</MailboxStates>");
        }
        if (eoe_) {
            line(3, "<EoE>");
            element(4, "MaxPorts", "8");
            element(4, "MaxFrames", "32");
            element(4, "MaxMACs", "100");
            line(3, "</EoE>");
        }
        line(3, "<InitCmds>");
        const std::vector<const char*> to_init = {"II", "PI", "BI", "SI", "OI"};
        // The lengths cover the whole register blocks: 16 FMMUs of 16 bytes are 256 bytes from
        // 0x0600, and 16 SyncManagers of 8 bytes are 128 bytes from 0x0800. With no data given,
        // nothing of an earlier configuration is meant to remain on the way to INIT.
        command(4, broadcast(to_init, "clear fmmus", 8, 0x0600, "", 256, -1));
        command(4, broadcast(to_init, "clear sms", 8, 0x0800, "", 128, -1));
        // The bytes 11 00 are 0x0011: state INIT (1) together with the acknowledge bit 0x10, which
        // clears an error a slave still reports.
        command(4, broadcast({"II"}, "set device state to INIT and acknowledge", 8, kAlControl,
                             "1100", 0, -1));
        // Each slave that answers a broadcast read adds one to the working counter, so a Cnt equal
        // to the number of slaves checks the size of the segment on the way to PREOP.
        command(4, broadcast({"IP"}, "read slave count", 7, kAlStatus, "0000", 0,
                             static_cast<int>(slaves_.size())));
        line(3, "</InitCmds>");
        line(2, "</Master>");
    }

    // Writes one PDO of the device, assigned or not. The first letter of the tag, R or T, decides
    // the direction: which list the exclusions come from and which SyncManager is the default.
    void pdo(int depth, const char* tag, const Pdo& p, bool assigned, const Slave& s)
    {
        std::string attributes;
        if (p.fixed) {
            attributes += " Fixed=\"true\"";
        }
        if (p.mandatory) {
            attributes += " Mandatory=\"true\"";
        }
        // The Sm attribute is what marks a PDO as assigned. An alternative PDO has no SyncManager
        // in the ESI file (sm below 0), so it gets the usual one of its direction, 2 for outputs
        // and 3 for inputs.
        if (assigned) {
            attributes += " Sm=\"" +
                          std::to_string(p.sm >= 0       ? p.sm
                                         : tag[0] == 'R' ? 2
                                                         : 3) +
                          "\"";
        }
        line(depth, std::string("<") + tag + attributes + ">");
        element(depth + 1, "Index", hex_word(p.index, 4));
        cdata(depth + 1, "Name", p.name);
        // The PDOs of one direction that may be assigned instead exclude each other.
        const auto& list =
            tag[0] == 'R' ? s.device->process_data.rx_pdos : s.device->process_data.tx_pdos;
        // A PDO that is not fixed excludes the others of its direction: with two of them, the
        // first names the second and the second the first. A fixed PDO excludes nothing and can be
        // assigned beside its neighbours.
        for (const Pdo& other : list) {
            if (other.index != p.index && !p.fixed) {
                element(depth + 1, "Exclude", hex_word(other.index, 4));
            }
        }
        for (const PdoEntry& e : p.entries) {
            line(depth + 1, "<Entry>");
            element(depth + 2, "Index", hex_word(e.index, 4));
            // Index 0 marks padding: the entry takes up bits but has no object, and so gets no
            // subindex, name or type.
            if (e.index != 0) {
                element(depth + 2, "SubIndex", std::to_string(e.subindex));
            }
            element(depth + 2, "BitLen", std::to_string(e.bit_length));
            if (e.index != 0) {
                cdata(depth + 2, "Name", e.name);
                element(depth + 2, "DataType", type_name(e.data_type));
            }
            line(depth + 1, "</Entry>");
        }
        line(depth, std::string("</") + tag + ">");
    }

    // Describes one process data SyncManager. The number must be a valid index into the device's
    // SyncManagers; process_data() calls this just for a direction that has assigned PDOs.
    void sync_manager(int depth, int number, bool outputs, const Slave& s)
    {
        const auto& sm = s.device->sync_managers[static_cast<std::size_t>(number)];
        const std::uint32_t bytes = outputs ? s.output_bytes : s.input_bytes;
        const std::string tag = "Sm" + std::to_string(number);
        line(depth, "<" + tag + ">");
        element(depth + 1, "Type", outputs ? "Outputs" : "Inputs");
        if (sm_sizes_) {
            // The maximum is at least 128 and never below the size in use: 6 bytes give 128, 200
            // bytes give 200.
            element(depth + 1, "MaxSize", std::to_string(bytes < 128 ? 128 : bytes));
            element(depth + 1, "DefaultSize", std::to_string(bytes));
        }
        element(depth + 1, "StartAddress", hex_word(sm.start, 4));
        element(depth + 1, "ControlByte", hex_word(sm.control, 2));
        element(depth + 1, "Enable", "true");
        // Names the assigned PDOs, so an alternative drive lists its velocity PDO here, in
        // agreement with the Sm attributes that pdo() writes.
        for (const Pdo* p : outputs ? s.outputs : s.inputs) {
            element(depth + 1, "Pdo", hex_word(p->index, 4));
        }
        line(depth, "</" + tag + ">");
    }

    // Needs the layout to be done, because Send and Recv give the slave's place in the images in
    // bits: byte 26 becomes BitStart 208.
    void process_data(const Slave& s)
    {
        // A slave without assigned PDOs in either direction, as a coupler may be, has no
        // ProcessData element at all.
        if (s.outputs.empty() && s.inputs.empty()) {
            return;
        }
        const auto& pd = s.device->process_data;
        line(3, "<ProcessData>");
        if (!s.outputs.empty()) {
            line(4, "<Send>");
            element(5, "BitStart", std::to_string(8 * output_place(s)));
            element(5, "BitLength", std::to_string(8 * s.output_bytes));
            line(4, "</Send>");
        }
        if (!s.inputs.empty()) {
            line(4, "<Recv>");
            element(5, "BitStart", std::to_string(8 * input_place(s)));
            element(5, "BitLength", std::to_string(8 * s.input_bytes));
            line(4, "</Recv>");
        }
        if (!s.outputs.empty()) {
            sync_manager(4, pd.outputs_sm, true, s);
        }
        if (!s.inputs.empty()) {
            sync_manager(4, pd.inputs_sm, false, s);
        }
        // The whole PDO list of the device is written, with the alternatives that are not in use;
        // is_in() decides which of them carry the Sm attribute.
        for (const Pdo& p : pd.rx_pdos) {
            pdo(4, "RxPdo", p, is_in(s.outputs, p), s);
        }
        for (const Pdo& p : pd.tx_pdos) {
            pdo(4, "TxPdo", p, is_in(s.inputs, p), s);
        }
        line(3, "</ProcessData>");
    }

    // Compares addresses, not contents. That works because the slave's lists point at the very PDO
    // objects of the device that process_data() walks through; a copied PDO would not be found.
    static bool is_in(const std::vector<const Pdo*>& list, const Pdo& p)
    {
        for (const Pdo* q : list) {
            if (q == &p) {
                return true;
            }
        }
        return false;
    }

    // One SDO download (Ccs 1) on the way from PREOP to SAFEOP, the last chance before the slave
    // takes up its process data. Index and subindex are decimal, the data is little-endian hex.
    void coe_command(int depth, const char* comment, std::uint16_t index, std::uint8_t subindex,
                     const std::string& data, std::uint32_t timeout)
    {
        line(depth, "<InitCmd Fixed=\"true\">");
        element(depth + 1, "Transition", "PS");
        cdata(depth + 1, "Comment", comment);
        element(depth + 1, "Timeout", std::to_string(timeout));
        element(depth + 1, "Ccs", "1");
        element(depth + 1, "Index", std::to_string(index));
        element(depth + 1, "SubIndex", std::to_string(subindex));
        element(depth + 1, "Data", data);
        line(depth, "</InitCmd>");
    }

    // Writes the mailbox settings and, for CoE devices, their init commands. It also decides
    // whether the slave gets a bootstrap mailbox and notes it in bootstrap_, which slave() and
    // state_commands() read later for the same slave.
    void mailbox(const Slave& s)
    {
        const auto& m = s.device->mailbox;
        if (!m.present()) {
            return;
        }
        line(3, "<Mailbox DataLinkLayer=\"true\">");
        line(4, "<Send>");
        element(5, "Start", std::to_string(m.rx_offset));
        element(5, "Length", std::to_string(m.rx_size));
        line(4, "</Send>");
        line(4, "<Recv>");
        element(5, "Start", std::to_string(m.tx_offset));
        element(5, "Length", std::to_string(m.tx_size));
        // A slave with a status bit may go without polling: its bit says when to read.
        if (s.status_bit < 0 || c_.coin(60)) {
            // A slave without a status bit gets here always and without a draw, since it would
            // otherwise have no way to be read. One with a bit keeps its polling in 60 of 100
            // cases.
            element(5, "PollTime", "20");
        } else {
            summary_ << " " << s.name << " read by its bit alone;";
        }
        // Independent of PollTime: a slave may be given both, or the bit alone.
        if (s.status_bit >= 0) {
            element(5, "StatusBitAddr", std::to_string(s.status_bit));
        }
        line(4, "</Recv>");
        // Both directions need a size in the ESI file, and then half of the slaves that have one
        // get the element.
        if (m.bootstrap_rx_size != 0 && m.bootstrap_tx_size != 0 && c_.coin()) {
            // Tools spell it both ways.
            const std::string tag = c_.coin() ? "BootStrap" : "Bootstrap";
            line(4, "<" + tag + ">");
            line(5, "<Send>");
            element(6, "Start", std::to_string(m.bootstrap_rx_offset));
            element(6, "Length", std::to_string(m.bootstrap_rx_size));
            line(5, "</Send>");
            line(5, "<Recv>");
            element(6, "Start", std::to_string(m.bootstrap_tx_offset));
            element(6, "Length", std::to_string(m.bootstrap_tx_size));
            line(5, "</Recv>");
            line(4, "</" + tag + ">");
            // From here on the slave counts as able to go to BOOT: it gets the IB commands, and
            // the test sends it there once the master is back in INIT.
            bootstrap_.push_back(s.station);
        }
        if ((m.protocols & tarn::sim::MBX_COE) != 0) {
            element(4, "Protocol", "CoE");
        }
        if ((m.protocols & tarn::sim::MBX_FOE) != 0) {
            element(4, "Protocol", "FoE");
        }
        if ((m.protocols & tarn::sim::MBX_COE) != 0) {
            line(4, "<CoE>");
            line(5, "<InitCmds>");
            // Applies to devices whose first RxPDO is not fixed. A drive on its alternative PDOs
            // must get these commands, as its own default assignment is a different one; a drive
            // on the default PDOs gets them by chance and is then assigned what it already has.
            if (!s.device->process_data.rx_pdos.empty() &&
                !s.device->process_data.rx_pdos[0].fixed && (s.alternative || c_.coin())) {
                // One value for the whole set of commands: a time-out of 0 in half of the cases,
                // else 100 to 10000.
                const std::uint32_t timeout =
                    c_.coin() ? 0 : static_cast<std::uint32_t>(c_.number(100, 10000));
                // The outputs' assignment object, 0x1C12, is written first, then 0x1C13 for the
                // inputs. In each, the count in subindex 0 is set to 0 before the entry in
                // subindex 1 changes and to 1 afterwards, because CoE devices commonly refuse a
                // changed entry while the count is not zero.
                for (const bool rx : {true, false}) {
                    const std::uint16_t assign = rx ? 0x1C12 : 0x1C13;
                    // Both directions must have an assigned PDO here. Just the first is
                    // downloaded, which fits the count of 1 written last.
                    const Pdo* p = rx ? s.outputs.front() : s.inputs.front();
                    char text[64];
                    std::snprintf(text, sizeof(text), "clear sm pdos (0x%04X)", assign);
                    coe_command(6, text, assign, 0, "00", timeout);
                    std::snprintf(text, sizeof(text), "download pdo 0x%04X:01 index", assign);
                    // The PDO index as a 16-bit little-endian value: 0x1601 goes out as "0116".
                    coe_command(6, text, assign, 1, hex_le(p->index, 2), timeout);
                    std::snprintf(text, sizeof(text), "download pdo 0x%04X count", assign);
                    coe_command(6, text, assign, 0, "01", timeout);
                }
            }
            line(5, "</InitCmds>");
            if (profiles_) {
                line(5, "<Profile>");
                const bool drive = !s.device->process_data.rx_pdos.empty();
                // A CoE device with RxPDOs is taken for a drive with a single channel. Others get
                // one channel for each assigned TxPDO, numbered from 1 in AddInfo.
                const int channels = drive ? 1 : static_cast<int>(s.inputs.size());
                for (int ch = 0; ch < channels; ++ch) {
                    line(6, "<ChannelInfo>");
                    element(7, "ProfileNo", drive ? "402" : "5001");
                    element(7, "AddInfo", std::to_string(drive ? 0 : ch + 1));
                    line(6, "</ChannelInfo>");
                }
                line(5, "</Profile>");
            }
            line(4, "</CoE>");
        }
        line(3, "</Mailbox>");
    }

    static std::string sm_data(std::uint16_t start, std::uint32_t length, std::uint8_t control)
    {
        // The 8 bytes of a SyncManager's registers: start, length, control, then status 0,
        // activate 1 and a last byte of 0. Start 0x1000, length 128 and control 0x26 give
        // "0010800026000100".
        return hex_le(start, 2) + hex_le(length, 2) + hex_le(control, 1) + "00" + "01" + "00";
    }

    static std::string fmmu_data(std::uint32_t logical, std::uint32_t length,
                                 std::uint8_t first_bit, std::uint8_t last_bit,
                                 std::uint16_t physical, std::uint8_t physical_bit,
                                 std::uint8_t type)
    {
        // The 16 bytes of an FMMU: logical address, length, first and last logical bit, physical
        // address and bit, type (1 read, 2 write), activate 1 and three reserved bytes. 6 output
        // bytes at logical 0x01000004 and physical 0x1100 give "04000001", "0600", "00", "07",
        // "0011", "00", "02", "01", "000000".
        return hex_le(logical, 4) + hex_le(length, 2) + hex_le(first_bit, 1) + hex_le(last_bit, 1) +
               hex_le(physical, 2) + hex_le(physical_bit, 1) + hex_le(type, 1) + "01" + "000000";
    }

    // Adds a pair of commands for each state the slave may be sent to: a write of AL control that
    // requests it, then a read of AL status that waits for it. The pair shares its transitions, so
    // the wait directly follows the request.
    void state_commands(const Slave& s, std::vector<Command>& list)
    {
        const std::uint16_t a = s.station;
        struct State {
            std::vector<const char*> transitions;
            const char* name;
            // The AL control value in little-endian hex. The validation data is made from it as
            // well.
            const char* code;
            std::uint32_t timeout;
        };
        // INIT is requested with the acknowledge bit, as the master's broadcast does. OP to PREOP
        // and SAFEOP to PREOP share the PREOP entry with the way up, so going back is checked like
        // going forward.
        const State states[] = {{{"IP", "SP", "OP"}, "PREOP", "0200", 3000},
                                {{"PI", "SI", "OI", "BI"}, "INIT", "1100", 5000},
                                {{"PS", "OS"}, "SAFEOP", "0400", 10000},
                                {{"SO"}, "OP", "0800", 10000},
                                {{"IB"}, "BOOT", "0300", 5000}};
        for (const State& st : states) {
            // The BOOT pair is for slaves with a bootstrap mailbox alone. The comparison goes
            // through std::string because two char pointers would be compared by address.
            if (st.transitions.front() == std::string("IB") &&
                std::find(bootstrap_.begin(), bootstrap_.end(), s.station) == bootstrap_.end()) {
                continue;
            }
            list.push_back(to_slave(st.transitions, std::string("set device state to ") + st.name,
                                    5, a, kAlControl, st.code));
            Command check =
                to_slave(st.transitions, std::string("check device state for ") + st.name, 4, a,
                         kAlStatus, "0000");
            check.validate = st.code;
            // Only INIT changes here: "1100" becomes "0100", the state 0x0001. The other codes
            // begin with '0' already.
            check.validate[0] = '0'; // the acknowledge bit is not a state
            // Keeps the low five bits: the state in four of them and the error bit 0x10. A slave
            // that reaches the state but reports an error therefore does not match.
            check.mask = "1f00";
            check.timeout = st.timeout;
            list.push_back(check);
        }
    }

    // Writes one slave. The description parts come first because mailbox() settles the bootstrap
    // choice on which the commands further down depend. The commands are gathered in a list and
    // written at the end; within a transition their order in the list is the order in the ENI.
    void slave(const Slave& s)
    {
        const EsiDevice& d = *s.device;
        line(2, "<Slave>");
        line(3, "<Info>");
        cdata(4, "Name", s.name);
        element(4, "PhysAddr", std::to_string(s.station));
        // The auto-increment address counts down from 0 as a 16-bit value: position 0 is 0,
        // position 1 is 65535, position 2 is 65534.
        element(4, "AutoIncAddr", std::to_string(static_cast<std::uint16_t>(-s.position)));
        if (physics_) {
            // Trailing blanks of the ESI file's text are removed, so that the ENI names ports
            // alone.
            std::string physics = d.physics;
            while (!physics.empty() && physics.back() == ' ') {
                physics.pop_back();
            }
            element(4, "Physics", physics);
        }
        element(4, "VendorId",
                c_.coin() ? hex_word(d.identity.vendor_id, 8)
                          : std::to_string(d.identity.vendor_id));
        element(4, "ProductCode",
                c_.coin() ? hex_word(d.identity.product_code, 8)
                          : std::to_string(d.identity.product_code));
        element(4, "RevisionNo",
                c_.coin() ? hex_word(d.identity.revision, 8) : std::to_string(d.identity.revision));
        element(4, "SerialNo", std::to_string(s.serial));
        line(3, "</Info>");
        process_data(s);
        mailbox(s);

        std::vector<Command> list;
        // Addressed by position (command 2), because the slave has no station address before this
        // command. The commands to the station come later in the list and would reach nobody if
        // this one were not ahead of them.
        list.push_back(to_slave({"IP"}, "set station address", 2,
                                static_cast<std::uint16_t>(-s.position), 0x0010,
                                hex_le(s.station, 2)));
        const auto& m = d.mailbox;
        if (m.present()) {
            // The mailbox SyncManagers are set on the way to PREOP, as the mailbox works from that
            // state on. Each SyncManager has 8 bytes of registers, so the second one starts at
            // 0x0808.
            list.push_back(to_slave({"IP"}, "set sm 0 (mailbox out)", 5, s.station, 0x0800,
                                    sm_data(m.rx_offset, m.rx_size, d.sync_managers[0].control)));
            list.push_back(to_slave({"IP"}, "set sm 1 (mailbox in)", 5, s.station, 0x0808,
                                    sm_data(m.tx_offset, m.tx_size, d.sync_managers[1].control)));
        }
        // Numbers the FMMUs in use, not the directions: a slave with inputs alone maps them with
        // FMMU 0. Process data takes at most 0 and 1, which leaves FMMU 2 for the mailbox state.
        int fmmu = 0;
        for (const bool outputs : {true, false}) {
            const std::uint32_t bytes = outputs ? s.output_bytes : s.input_bytes;
            // Without data in this direction neither a SyncManager nor an FMMU is set up, and the
            // FMMU number is not used up.
            if (bytes == 0) {
                continue;
            }
            const int n = outputs ? d.process_data.outputs_sm : d.process_data.inputs_sm;
            const auto& sm = d.sync_managers[static_cast<std::size_t>(n)];
            const char* what = outputs ? " (outputs)" : " (inputs)";
            // The register follows from the SyncManager's number: SyncManager 3 is at 0x0800 + 24
            // = 0x0818.
            list.push_back(to_slave({"PS"}, "set sm " + std::to_string(n) + what, 5, s.station,
                                    static_cast<std::uint16_t>(0x0800 + 8 * n),
                                    sm_data(sm.start, bytes, sm.control)));
            // Must agree with the address that the cyclic command of the slave's task carries;
            // both count from the same base through the offsets that segment() assigned.
            const std::uint32_t logical =
                outputs ? kOutputsAddress + s.output_offset : kInputsAddress + s.input_offset;
            // Whole bytes, hence bits 0 to 7. The physical side is the start of the SyncManager
            // set just before, and the type is write for outputs and read for inputs.
            list.push_back(to_slave({"PS"}, "set fmmu " + std::to_string(fmmu) + what, 5, s.station,
                                    static_cast<std::uint16_t>(0x0600 + 16 * fmmu),
                                    fmmu_data(logical, bytes, 0, 7, sm.start, 0, outputs ? 2 : 1)));
            ++fmmu;
        }
        if (s.status_bit >= 0) {
            // Bit 3 of the receive mailbox's SyncManager status: the mailbox is full.
            const auto bit = static_cast<std::uint8_t>(s.status_bit % 8);
            // Eight slaves share a byte: status bit 10 is bit 2 of the second byte of the area.
            const std::uint32_t logical =
                kMailboxStatesAddress + static_cast<std::uint32_t>(s.status_bit / 8);
            // Set on the way to PREOP, since the first task reads the mailbox states from PREOP
            // on. The physical byte 0x080D is the status of SyncManager 1, whose registers begin
            // at 0x0808.
            list.push_back(to_slave({"IP"}, "set fmmu 2 (mailbox state)", 5, s.station, 0x0620,
                                    fmmu_data(logical, 1, bit, bit, 0x080D, 3, 1)));
        }
        // Only slaves with outputs get a watchdog. The divider 0x09C2 is 2498, and with the 2 the
        // hardware adds it makes 2500 steps of 40 ns, or 100 us; 1000 of these (0x03E8) are 100
        // ms.
        if (!s.outputs.empty()) {
            list.push_back(
                to_slave({"PS"}, "set watchdog divider (100 us)", 5, s.station, 0x0400, "c209"));
            list.push_back(to_slave({"PS"}, "set process data watchdog (100 ms)", 5, s.station,
                                    0x0420, "e803"));
        }
        // Drawn just for devices that support DC. The flag is kept so that the commands here and
        // the DC element below appear together or not at all.
        const bool dc = d.has_dc && c_.coin();
        if (dc) {
            // 1000000 ns, the same millisecond as the first task's cycle, and 0 for the second
            // sync signal. Cycle and start time are written before the activation, so that they
            // are in place when the sync unit is switched on.
            list.push_back(to_slave({"PS"}, "set dc cycle time", 5, s.station, 0x09A0,
                                    hex_le(1000000, 4) + hex_le(0, 4)));
            list.push_back(
                to_slave({"PS"}, "set dc start time", 5, s.station, 0x0990, hex_le(0, 8)));
            list.push_back(to_slave({"PS"}, "activate dc (sync0)", 5, s.station, 0x0980,
                                    hex_le(d.dc_assign_activate, 2)));
        }
        // These go to the same registers as the normal mailbox did on IP. On the next way to PREOP
        // the IP commands put the normal mailbox back.
        if (std::find(bootstrap_.begin(), bootstrap_.end(), s.station) != bootstrap_.end()) {
            // Into BOOT the mailbox SyncManagers take the bootstrap mailbox.
            list.push_back(to_slave(
                {"IB"}, "set sm 0 (bootstrap out)", 5, s.station, 0x0800,
                sm_data(m.bootstrap_rx_offset, m.bootstrap_rx_size, d.sync_managers[0].control)));
            list.push_back(to_slave(
                {"IB"}, "set sm 1 (bootstrap in)", 5, s.station, 0x0808,
                sm_data(m.bootstrap_tx_offset, m.bootstrap_tx_size, d.sync_managers[1].control)));
        }
        // Comes last, so that within a transition the SyncManagers, FMMUs and DC registers are set
        // before the slave is asked to change its state.
        state_commands(s, list);
        line(3, "<InitCmds>");
        for (const Command& k : list) {
            command(4, k);
        }
        line(3, "</InitCmds>");
        // The segment is a line, so the neighbour before a slave has the station address one
        // lower: 1003 for the slave at 1004. The coupler at position 0 has none.
        if (previous_port_ && s.position > 0) {
            line(3, "<PreviousPort Selected=\"1\">");
            element(4, "Port", "B");
            element(4, "PhysAddr", std::to_string(s.station - 1));
            line(3, "</PreviousPort>");
        }
        if (dc) {
            line(3, "<DC>");
            element(4, "PotentialReferenceClock", "true");
            element(4, "CycleTime0", "1000000");
            element(4, "CycleTime1", "0");
            element(4, "ShiftTime", "0");
            line(3, "</DC>");
            summary_ << " " << s.name << " with DC;";
        }
        line(2, "</Slave>");
    }

    // The commands of the frame in their order, with their data lengths.
    struct Cyclic {
        // More than a note: lay_out() finds the inputs command by this text, because the read of
        // the mailbox states uses the same command number.
        const char* comment;
        std::vector<const char*> states;
        int cmd;
        // Finished XML, either a logical Addr or a pair of Adp and Ado.
        std::string address;
        std::uint32_t length;
        int cnt;
        bool output; // its place is given in the outputs (else in the inputs)
    };

    // The frame of a task: the process data of its slaves; the first task's frame also reads the
    // AL status of all and the mailbox states.
    std::vector<Cyclic> frame(int task) const
    {
        // Builds the commands of a task afresh on each call, from the slaves, the logical starts
        // and the number of mailbox bits. lay_out() and cyclic() both call it and match commands
        // with offsets by index, so it must return the same list both times and must not draw
        // random numbers.
        std::uint32_t out_bytes = 0, in_bytes = 0;
        int writers = 0, readers = 0;
        for (const Slave& s : slaves_) {
            if (s.task == task) {
                out_bytes += s.output_bytes;
                in_bytes += s.input_bytes;
                // Each slave that takes part adds one to the working counter of a logical write or
                // read, so the expected counts are the slaves with outputs and those with inputs.
                writers += s.outputs.empty() ? 0 : 1;
                readers += s.inputs.empty() ? 0 : 1;
            }
        }
        const auto t = static_cast<std::size_t>(task);
        std::vector<Cyclic> list;
        // Without a slave that has outputs there is no command, as a datagram of length 0 with no
        // answer would be pointless. The inputs are treated alike.
        if (writers > 0) {
            list.push_back({"cyclic outputs",
                            {"SAFEOP", "OP"},
                            11,
                            "<Addr>" + hex_word(kOutputsAddress + out_start_[t], 8) + "</Addr>",
                            out_bytes,
                            writers,
                            true});
        }
        if (readers > 0) {
            list.push_back({"cyclic inputs",
                            {"SAFEOP", "OP"},
                            10,
                            "<Addr>" + hex_word(kInputsAddress + in_start_[t], 8) + "</Addr>",
                            in_bytes,
                            readers,
                            false});
        }
        // A broadcast read of the 2 bytes of AL status, answered by every slave. The address holds
        // its own line break and blanks, since line() indents just the first of the two elements.
        if (task == 0) {
            list.push_back({"read AL status",
                            {"PREOP", "SAFEOP", "OP"},
                            7,
                            "<Adp>0</Adp>\n        <Ado>304</Ado>",
                            2,
                            static_cast<int>(slaves_.size()),
                            false});
        }
        // The length rounds up to whole bytes: 8 bits take 1 byte, 9 bits take 2. Each slave with
        // a bit maps it with its own FMMU and answers once, so the bits are the expected count
        // too.
        if (task == 0 && mailbox_bits_ > 0) {
            list.push_back({"read mailbox states",
                            {"PREOP", "SAFEOP", "OP"},
                            10,
                            "<Addr>" + hex_word(kMailboxStatesAddress, 8) + "</Addr>",
                            static_cast<std::uint32_t>((mailbox_bits_ - 1) / 8 + 1),
                            mailbox_bits_,
                            false});
        }
        return list;
    }

    // Where the commands lie in the images. As configuration tools lay them out, every frame lies
    // in both images whole, one after the other: its header (16 bytes), then every datagram, its
    // header (10 bytes), data and working counter (2 bytes), each command's InputOffs and
    // OutputOffs its datagram's place. Or as the master lays them out itself: the inputs' data
    // from 0 and the outputs' data from 0, each command naming only the place of its data.
    void lay_out()
    {
        // First the logical start of each task, by the same walk over tasks and slaves with which
        // segment() gave out the offsets. With slaves of 2, 6 and 2 output bytes, the middle one
        // in the second task, the starts are 0 and 4.
        std::uint32_t out_logical = 0, in_logical = 0;
        for (int task = 0; task < tasks_; ++task) {
            const auto t = static_cast<std::size_t>(task);
            out_start_[t] = out_logical;
            in_start_[t] = in_logical;
            for (const Slave& s : slaves_) {
                if (s.task == task) {
                    out_logical += s.output_bytes;
                    in_logical += s.input_bytes;
                }
            }
        }
        // Then the places in the images. Here at runs through the whole frames, while out and in
        // count the data of each direction on its own; they are kept side by side and the layout
        // chosen decides which is used.
        std::uint32_t out = 0, in = 0, at = 0;
        for (int task = 0; task < tasks_; ++task) {
            const auto t = static_cast<std::size_t>(task);
            offsets_[t].clear();
            at += 16;
            for (const Cyclic& k : frame(task)) {
                // Commands that are not outputs, the AL status and mailbox states among them, take
                // their places in the inputs.
                std::uint32_t& data = k.output ? out : in;
                // With 2 output and 3 input bytes in one task, the frame layout puts the outputs
                // datagram at 16 (data at 26), the inputs at 30 (data at 40) and the AL status at
                // 45. The other layout puts outputs and inputs both at 0, each in its own image,
                // and the AL status at input byte 3.
                offsets_[t].push_back(frame_layout_ ? at : data);
                // The place of the data itself, for output_place() and input_place(). In the frame
                // layout it lies 10 bytes behind the command's offset, after the datagram header.
                if (k.cmd == 11) {
                    out_data_[t] = frame_layout_ ? at + 10 : data;
                } else if (std::string(k.comment) == "cyclic inputs") {
                    in_data_[t] = frame_layout_ ? at + 10 : data;
                }
                at += 10 + k.length + 2;
                data += k.length;
            }
        }
        // With whole frames the image ends where the last frame ends; otherwise a fixed size is
        // given, which has to hold the data of both tasks.
        image_bytes_ = frame_layout_ ? at : 1024;
    }

public:
    // Public because the test looks the tasks up under the same names.
    std::string task_id(int task) const { return "Task" + std::to_string(task + 1); }

private:
    void cyclic()
    {
        for (int task = 0; task < tasks_; ++task) {
            const auto t = static_cast<std::size_t>(task);
            line(1, "<Cyclic>");
            if (cyclic_extras_) {
                cdata(2, "Comment", "task " + std::to_string(task + 1));
            }
            element(2, "CycleTime", std::to_string(task == 0 ? 1000 : slow_cycle_));
            if (cyclic_extras_) {
                element(2, "Priority", std::to_string(priorities_[t]));
                element(2, "TaskId", task_id(task));
            }
            line(2, "<Frame>");
            // The same list as in lay_out(), so that entry i belongs to offset i of this task.
            const std::vector<Cyclic> list = frame(task);
            for (std::size_t i = 0; i < list.size(); ++i) {
                const Cyclic& k = list[i];
                line(3, "<Cmd>");
                for (const char* st : k.states) {
                    element(4, "State", st);
                }
                cdata(4, "Comment", k.comment);
                element(4, "Cmd", std::to_string(k.cmd));
                line(4, k.address);
                element(4, "DataLength", std::to_string(k.length));
                element(4, "Cnt", std::to_string(k.cnt));
                // In the frame layout a command names its place in both images, and it is the same
                // number. In the other layout it names the one image its data lies in.
                if (frame_layout_ || !k.output) {
                    element(4, "InputOffs", std::to_string(offsets_[t][i]));
                }
                if (frame_layout_ || k.output) {
                    element(4, "OutputOffs", std::to_string(offsets_[t][i]));
                }
                line(3, "</Cmd>");
            }
            line(2, "</Frame>");
            line(1, "</Cyclic>");
        }
    }

    // Writes a variable for each object entry, named after slave, PDO and entry. Its offset is
    // found by walking the slave's PDOs from its place in the image, so the order must be that in
    // which the PDOs are assigned.
    void variables(bool outputs)
    {
        for (const Slave& s : slaves_) {
            std::uint32_t bit = 8 * (outputs ? output_place(s) : input_place(s));
            for (const Pdo* p : outputs ? s.outputs : s.inputs) {
                for (const PdoEntry& e : p->entries) {
                    if (e.index != 0) {
                        line(3, "<Variable>");
                        cdata(4, "Name", s.name + "." + p->name + "." + e.name);
                        if (variable_comments_) {
                            cdata(4, "Comment", e.name + " of " + s.name);
                        }
                        element(4, "DataType", type_name(e.data_type));
                        element(4, "BitSize", std::to_string(e.bit_length));
                        element(4, "BitOffs", std::to_string(bit));
                        line(3, "</Variable>");
                    }
                    // Padding has no variable but moves the position on: after a 1-bit entry and 7
                    // bits of padding, the next entry starts 8 bits further.
                    bit += e.bit_length;
                }
            }
        }
    }

    void process_image()
    {
        line(1, "<ProcessImage>");
        line(2, "<Inputs>");
        // Both images get the same size, since in the frame layout each holds the frames whole.
        element(3, "ByteSize", std::to_string(image_bytes_));
        variables(false);
        line(2, "</Inputs>");
        line(2, "<Outputs>");
        element(3, "ByteSize", std::to_string(image_bytes_));
        variables(true);
        line(2, "</Outputs>");
        line(1, "</ProcessImage>");
    }

public:
    // The choices in words, for the message of a failing test. To be called after write(), which
    // counts the Requires, the mailbox bits and the remarks on single slaves.
    std::string choices() const
    {
        std::ostringstream text;
        static const char* kRequires[] = {"none", "frame", "cycle", "mixed"};
        text << "Requires " << kRequires[requires_mode_] << " (" << summary_requires_
             << " commands), mailbox states " << mailbox_bits_ << " bits, EoE " << eoe_ << ", "
             << (frame_layout_ ? "frame" : "generated") << " layout, physics " << physics_
             << ", PreviousPort " << previous_port_ << ", SM sizes " << sm_sizes_ << ", profiles "
             << profiles_ << ", variable comments " << variable_comments_ << ", " << tasks_
             << " tasks, Priority/TaskId/Comment " << cyclic_extras_;
        if (cyclic_extras_) {
            text << " (priorities " << priorities_[0] << ", " << priorities_[1] << ")";
        }
        text << ";" << summary_.str();
        return text.str();
    }

    bool cyclic_extras() const { return cyclic_extras_; }
    // The station addresses of the slaves whose bootstrap mailbox the ENI gives.
    const std::vector<std::uint16_t>& bootstrap() const { return bootstrap_; }
    // The bytes of the images where the slave's outputs and inputs lie.
    std::uint32_t output_place(const Slave& s) const
    {
        const auto t = static_cast<std::size_t>(s.task);
        // The slave's offset within its task, added to the place of that task's data. If the
        // second task's outputs start at logical offset 4 and lie at image byte 80, a slave with
        // offset 10 is at byte 86. Valid once write() has laid out the images.
        return out_data_[t] + s.output_offset - out_start_[t];
    }
    std::uint32_t input_place(const Slave& s) const
    {
        const auto t = static_cast<std::size_t>(s.task);
        return in_data_[t] + s.input_offset - in_start_[t];
    }
    int tasks() const { return tasks_; }

private:
    Choices& c_;
    std::vector<Slave>& slaves_;
    std::ostringstream out_;
    std::ostringstream summary_;
    int requires_mode_ = 0;
    bool frame_layout_ = false;
    // Per task: its commands' offsets, the logical offsets of its process data, their places in
    // the images.
    std::vector<std::uint32_t> offsets_[2];
    // Room for two tasks; a third needs larger arrays here, for the offsets and for the
    // priorities, and a wider loop in segment().
    std::uint32_t out_start_[2] = {}, in_start_[2] = {}, out_data_[2] = {}, in_data_[2] = {};
    int tasks_ = 1;
    int slow_cycle_ = 4000;
    std::vector<std::uint16_t> bootstrap_;
    std::uint32_t image_bytes_ = 1024;
    int summary_requires_ = 0;
    int mailbox_bits_ = 0;
    bool mailbox_states_ = false, eoe_ = false, physics_ = false, previous_port_ = false;
    bool sm_sizes_ = false, profiles_ = false, variable_comments_ = false, cyclic_extras_ = false;
    std::uint32_t priorities_[2] = {};
};

// Read while the test suite is registered, before a test runs, so the environment has to be set
// when the program starts. A single seed takes precedence over a number of seeds. Text that is no
// number counts as 0: seed 0 in the first case, no seeds in the second.
std::vector<unsigned> seeds()
{
    if (const char* one = std::getenv("TARN_ENI_SEED")) {
        return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    }
    unsigned count = 8;
    if (const char* many = std::getenv("TARN_ENI_SEEDS")) {
        count = static_cast<unsigned>(std::strtoul(many, nullptr, 10));
    }
    std::vector<unsigned> list;
    for (unsigned seed = 1; seed <= count; ++seed) {
        list.push_back(seed);
    }
    return list;
}

// A master on a simulated segment in a folder of the test's own, with the example devices' ESI
// files.
class EniOnTheSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The process id keeps test programs running at the same time apart, the counter the tests
        // within one program. What an earlier process with the same id left behind is removed
        // first.
        folder_ =
            fs::path(::testing::TempDir()) /
            ("tarn_eni_property_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(folder_);
        tarn_test::esi_folder(TARN_EXAMPLES_DIR, folder_);
        for (const char* name :
             {"tarn-couplers.xml", "tarn-digital-io.xml", "tarn-analog-in.xml", "tarn-servo.xml"}) {
            EsiFile file;
            std::string error;
            ASSERT_TRUE(tarn::sim::load_esi_file((folder_ / name).string(), file, error)) << error;
            // The files are all loaded before a device is looked up. Adding one later could move
            // the others and leave the slaves' device pointers dangling.
            esi_.push_back(std::move(file));
        }
    }

    void TearDown() override
    {
        // The master goes before the library is shut down. A test that stopped early may have no
        // master, or may not have initialised the library, hence the two conditions.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
            master_ = 0;
        }
        if (started_) {
            TarnVoveDestroy();
        }
        // After a failure the folder stays, with the segment and the ENI that the failure message
        // points to.
        if (!HasFailure()) {
            fs::remove_all(folder_);
        }
    }

    // Looks up a device type in the loaded ESI files. Returns null if no loaded path contains the
    // file name; the lookup's own error text is not passed on, so the caller reports the type.
    const EsiDevice* device(const Kind& kind)
    {
        for (const EsiFile& file : esi_) {
            if (file.path.find(kind.esi) != std::string::npos) {
                std::string error;
                return tarn::sim::find_esi_device(file, kind.type, 0, 0, false, error);
            }
        }
        return nullptr;
    }

    // The segment: a coupler, then one to six terminals and drives in a line.
    std::vector<Slave> segment(Choices& c, std::string& description)
    {
        std::vector<Slave> slaves;
        // The coupler is at the head of the line, at position 0, and is not part of the random
        // draw.
        std::vector<const Kind*> kinds = {&kCoupler};
        const int count = c.number(1, 6);
        for (int i = 0; i < count; ++i) {
            kinds.push_back(&kTerminals[c.number(0, 3)]);
        }
        // The drives' process data may go in a slower task of its own.
        const bool two_tasks = c.coin(40);
        std::ostringstream xml;
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Segment Name=\"generated\">\n";
        std::map<std::string, int> numbers;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const Kind& kind = *kinds[i];
            Slave s;
            s.device = device(kind);
            // Not an ASSERT, because those can be used only in functions returning void. The empty
            // list returned instead is caught by the caller's check.
            EXPECT_NE(s.device, nullptr) << kind.type;
            if (s.device == nullptr) {
                return {};
            }
            // Numbered per kind, so that names are unique: di1, drive1, di2.
            const int number = ++numbers[kind.name];
            const std::string short_name = std::string(kind.name) + std::to_string(number);
            s.name = short_name + " (" + kind.type + ")";
            s.position = static_cast<std::uint16_t>(i);
            s.station = static_cast<std::uint16_t>(1001 + i);
            s.serial = static_cast<std::uint32_t>(c.number(1, 1000000));
            const auto& pd = s.device->process_data;
            // A drive takes its position PDOs, or its velocity PDOs through CoE.
            s.alternative = pd.rx_pdos.size() > 1 && !pd.rx_pdos[0].fixed && c.coin();
            // An alternative drive takes the second PDO of the list and no other. Otherwise the
            // PDOs to which the ESI file gives a SyncManager are assigned, which is the device's
            // default. The inputs are chosen by the same rule.
            for (const Pdo& p : pd.rx_pdos) {
                if (s.alternative ? (&p == &pd.rx_pdos[1]) : p.sm >= 0) {
                    s.outputs.push_back(&p);
                }
            }
            for (const Pdo& p : pd.tx_pdos) {
                if (s.alternative ? (&p == &pd.tx_pdos[1]) : p.sm >= 0) {
                    s.inputs.push_back(&p);
                }
            }
            for (const Pdo* p : s.outputs) {
                for (const PdoEntry& e : p->entries) {
                    s.output_bytes += e.bit_length;
                }
            }
            for (const Pdo* p : s.inputs) {
                for (const PdoEntry& e : p->entries) {
                    s.input_bytes += e.bit_length;
                }
            }
            // From bits to bytes, rounded up: 12 bits become (12 + 7) / 8 = 2 bytes.
            s.output_bytes = (s.output_bytes + 7) / 8;
            s.input_bytes = (s.input_bytes + 7) / 8;
            // More than one RxPDO marks a drive. Other slaves stay in the first task, which
            // therefore never goes empty: the coupler is in it.
            s.task = two_tasks && pd.rx_pdos.size() > 1 ? 1 : 0;
            // The segment file uses the short name and the same serial number as the ENI, so that
            // the simulated slaves match what the master expects to find.
            xml << "  <Slave Name=\"" << short_name << "\" Esi=\"" << kind.esi << "\" Device=\""
                << kind.type << "\" Serial=\"" << s.serial << "\"/>\n";
            slaves.push_back(std::move(s));
        }
        // The logical process data, task after task.
        std::uint32_t out_offset = 0, in_offset = 0;
        // Done once the slaves are complete, so that the slaves of a task lie together even when
        // those of the other task stand between them. With 2, 6 and 2 output bytes, the middle
        // slave in the second task, the offsets are 0, 4 and 2.
        for (int task = 0; task < 2; ++task) {
            for (Slave& s : slaves) {
                if (s.task == task) {
                    s.output_offset = out_offset;
                    s.input_offset = in_offset;
                    out_offset += s.output_bytes;
                    in_offset += s.input_bytes;
                }
            }
        }
        xml << "</Segment>\n";
        description = xml.str();
        return slaves;
    }

    // A master connected to the adapter ("sim:" and a segment file).
    void start(const std::string& adapter)
    {
        // The library is initialised once per test, while a master can be created several times,
        // as the example test does after freeing the one before.
        if (!started_) {
            // Kept as a member so that the settings file lasts as long as the library may use it.
            ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
            ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
            started_ = true;
        }
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        // Widens the text character by character, which is correct for ASCII paths.
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
    }

    bool in_state(std::uint8_t wanted)
    {
        // Asks again and again until the state is there or the waiting time is over. A call that
        // fails counts as not there yet.
        return eventually([&] {
            std::uint8_t state = 0;
            return TarnGetMasterState(master_, &state) == TARN_S_OK && state == wanted;
        });
    }

    // The slave goes to BOOT and back to INIT, with the master in INIT.
    void boot_and_back(std::uint16_t index, const std::string& name)
    {
        auto slave_in = [&](std::uint8_t wanted) {
            return eventually([&] {
                std::uint8_t state = 0;
                return TarnGetSlaveState(master_, index, &state) == TARN_S_OK && state == wanted;
            });
        };
        // 3 is BOOT. The ASSERTs leave just this function, so callers wrap it to notice a fatal
        // failure.
        ASSERT_EQ(TarnRequestSlaveState(master_, index, 3), TARN_S_OK);
        EXPECT_TRUE(slave_in(3)) << name << " in BOOT";
        // The way back is requested with 0, not with INIT's own number 1, which is the state the
        // slave must then report.
        ASSERT_EQ(TarnRequestSlaveState(master_, index, 0), TARN_S_OK);
        EXPECT_TRUE(slave_in(1)) << name << " back in INIT";
    }

    // The cyclic frames carry the process data where the ENI puts it: a simulated slave mirrors
    // its outputs into its inputs and counts its input buffers in the input bytes beyond them.
    void process_data_flows(Choices& c, const std::vector<Slave>& slaves, const EniWriter& writer)
    {
        std::vector<std::vector<std::uint8_t>> outputs;
        for (const Slave& s : slaves) {
            // An empty list is added for a slave without outputs too, so that the lists and the
            // slaves share their index.
            outputs.emplace_back();
            for (std::uint32_t i = 0; i < s.output_bytes; ++i) {
                // Never 0, so that input bytes which were not written yet cannot pass for mirrored
                // outputs. The outputs of the whole segment are set before an input is checked; if
                // two slaves' places overlapped, the later write would spoil the earlier one's
                // values.
                outputs.back().push_back(static_cast<std::uint8_t>(c.number(1, 255)));
            }
            if (s.output_bytes != 0) {
                ASSERT_EQ(TarnSetOutputs(master_,
                                         static_cast<std::uint16_t>(writer.output_place(s)),
                                         outputs.back().data(), nullptr,
                                         static_cast<std::uint16_t>(s.output_bytes)),
                          TARN_S_OK);
            }
        }
        auto inputs = [&](const Slave& s) {
            std::vector<std::uint8_t> bytes(s.input_bytes);
            // Takes the place from the writer, the same source the ENI was written from, so the
            // check fails if the master puts the data elsewhere.
            EXPECT_EQ(TarnGetInputs(master_, static_cast<std::uint16_t>(writer.input_place(s)),
                                    bytes.data(), static_cast<std::uint16_t>(bytes.size())),
                      TARN_S_OK);
            return bytes;
        };
        for (std::size_t i = 0; i < slaves.size(); ++i) {
            const Slave& s = slaves[i];
            if (s.input_bytes == 0) {
                continue;
            }
            // With 6 output and 8 input bytes, the first 6 are compared and the last 2 are
            // expected to count. A slave without outputs has nothing to compare and passes the
            // first check at once.
            const std::uint32_t mirrored = std::min(s.output_bytes, s.input_bytes);
            const std::vector<std::uint8_t> written(outputs[i].begin(),
                                                    outputs[i].begin() + mirrored);
            EXPECT_TRUE(eventually([&] {
                const std::vector<std::uint8_t> now = inputs(s);
                return std::equal(written.begin(), written.end(), now.begin());
            })) << s.name
                << ": its outputs do not come back in its inputs";
            // The outputs no longer change and the mirrored bytes have settled, so a difference
            // between two reads comes from the counting bytes. It shows that the inputs are still
            // being refreshed.
            if (s.input_bytes > mirrored) {
                const std::vector<std::uint8_t> first = inputs(s);
                EXPECT_TRUE(eventually([&] { return inputs(s) != first; }))
                    << s.name << ": its counting inputs stand still";
            }
        }
    }

    // Port 0 lets the system pick a free port, which start() passes on to the library through
    // endpoint(). Declared first, the server is destroyed after the other members.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    fs::path folder_;
    std::vector<EsiFile> esi_;
    // 0 means that there is no master. Whoever frees it sets it back, so that TearDown() does not
    // free it twice.
    TARN_HANDLE master_ = 0;
    bool started_ = false;
};

class EniProperty : public EniOnTheSim, public ::testing::WithParamInterface<unsigned> {};

TEST_P(EniProperty, AGeneratedEniLoadsAndTakesItsSegmentToOpAndBack)
{
    const unsigned seed = GetParam();
    // One generator serves the segment, the writer and later the output values, in this order,
    // which makes the seed enough to repeat a run.
    Choices choices(seed);
    std::string description;
    std::vector<Slave> slaves = segment(choices, description);
    ASSERT_FALSE(slaves.empty());
    EniWriter writer(choices, slaves);
    // Before the call to choices() below, which reports what writing decided, and before
    // process_data_flows(), which asks for the places in the images.
    const std::string eni = writer.write();
    const fs::path segment_file = folder_ / "segment.xml";
    // The temporary stream closes the file at the end of the statement, so it is complete on disk
    // before the simulator opens it. Both files are written before the first library call, so a
    // failure there leaves them to look at.
    std::ofstream(segment_file) << description;
    std::ofstream(folder_ / "eni.xml") << eni;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (again with TARN_ENI_SEED=" +
                 std::to_string(seed) + "), " + std::to_string(slaves.size()) +
                 " slaves; segment and ENI in " + folder_.string() + "; " + writer.choices());

    // A failing ASSERT in start() returns from start() alone; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(start("sim:" + segment_file.string()));
    std::uint32_t identifier = 0;
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), static_cast<std::uint32_t>(eni.size()),
                                       1, &identifier),
              TARN_S_OK);
    std::uint16_t count = 0;
    ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, slaves.size());
    // A task is found by its TaskId under its number in the ENI, whatever its Priority.
    for (int task = 0; writer.cyclic_extras() && task < writer.tasks(); ++task) {
        // A number no task has, so that a call which succeeds without setting it is noticed.
        std::uint32_t cyclic = 99;
        const std::string id = writer.task_id(task);
        EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(master_, id.c_str(), &cyclic), TARN_S_OK);
        EXPECT_EQ(cyclic, static_cast<std::uint32_t>(task)) << id;
    }

    // The cyclic frames run before OP is requested and stop after the last change of state, since
    // they carry the process data and the reads of AL status on which the way up depends.
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(master_, 8), TARN_S_OK);
    EXPECT_TRUE(in_state(8));
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t state = 0;
        EXPECT_EQ(TarnGetSlaveState(master_, i, &state), TARN_S_OK);
        EXPECT_EQ(state, 8) << slaves[i].name;
    }
    // Does not end the test on a failure, so that the way back to INIT is tried all the same.
    EXPECT_NO_FATAL_FAILURE(process_data_flows(choices, slaves, writer));
    ASSERT_EQ(TarnRequestMasterState(master_, 1), TARN_S_OK);
    EXPECT_TRUE(in_state(1));
    // A slave with a bootstrap mailbox goes to BOOT and back, the master in INIT.
    for (const std::uint16_t station : writer.bootstrap()) {
        // The reverse of the numbering in segment(): station 1003 is index 2.
        const auto index = static_cast<std::uint16_t>(station - 1001);
        EXPECT_NO_FATAL_FAILURE(boot_and_back(index, slaves[index].name));
    }
    EXPECT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
}

// Names each case after its seed, such as "seed3", so that a test filter can pick it.
INSTANTIATE_TEST_SUITE_P(Seeds, EniProperty, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<unsigned>& seed) {
                             return "seed" + std::to_string(seed.param);
                         });

// The example ENIs, which carry what configuration tools write, load on their segments with all
// their slaves; with the basic one the segment goes to OP and back, and its drive to BOOT with
// the ENI's bootstrap commands and back.
using ExampleEnis = EniOnTheSim;

TEST_F(ExampleEnis, LoadAndTakeTheBasicSegmentToOpAndItsDriveToBoot)
{
    struct Example {
        const char* file;
        std::uint16_t slaves;
    };
    // The basic segment comes last on purpose: its master stays in place after the loop, and the
    // steps to OP and BOOT below use it.
    for (const Example& example :
         {Example{"ring.xml", 5}, Example{"junction.xml", 8}, Example{"basic.xml", 5}}) {
        SCOPED_TRACE(example.file);
        // The fixture holds one master, so the one of the previous example is freed before start()
        // creates the next. The library stays initialised throughout.
        if (master_ != 0) {
            ASSERT_EQ(TarnFreeMaster(master_), TARN_S_OK);
            master_ = 0;
        }
        const fs::path examples = TARN_EXAMPLES_DIR;
        ASSERT_NO_FATAL_FAILURE(start(tarn_test::segment_folder(examples, folder_, example.file)));
        const std::string eni = tarn_test::read_file(examples / "eni" / example.file);
        ASSERT_FALSE(eni.empty());
        // Reused for each example; the test needs the load to succeed, not the identifier it
        // returns.
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
        std::uint16_t count = 0;
        ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
        EXPECT_EQ(count, example.slaves);
    }
    // From here on the master is that of basic.xml, loaded in the last round.
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(master_, 8), TARN_S_OK);
    EXPECT_TRUE(in_state(8));
    ASSERT_EQ(TarnRequestMasterState(master_, 1), TARN_S_OK);
    EXPECT_TRUE(in_state(1));
    // The drive is the last of the five slaves, hence index 4. The master has to be in INIT by
    // now, which the line above waits for.
    EXPECT_NO_FATAL_FAILURE(boot_and_back(4, "drive (TN-SD5001)"));
    EXPECT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
}

} // namespace
