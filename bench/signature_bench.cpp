// The signature checks of one package, alone: what the title service adds to an import
// to check the chain to the trusted root and the ticket's and the TMD's signatures. It
// reads only the header and the three records (not the contents, whose hashes the
// import checked before signatures existed) and checks them as the service does.
// Usage: signature_bench PACKAGE [REPEAT]. Exit status 0 when the records check.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/titles/package.h"
#include "sim/titles/trust.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: signature_bench PACKAGE [REPEAT]\n");
        return 2;
    }
    int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
    std::ifstream in(argv[1], std::ios::binary);
    titles::Bytes head(titles::kPackageHeaderSize);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    titles::PackageHeader h;
    titles::DecodeError error;
    if (!in || !titles::decodePackageHeader(head, h, error)) {
        std::fprintf(stderr, "signature_bench: %s: no package header\n", argv[1]);
        return 1;
    }
    titles::Bytes sections(uint64_t(h.certSize) + h.ticketSize + h.tmdSize);
    in.seekg(h.hdrSize);
    in.read(reinterpret_cast<char*>(sections.data()), std::streamsize(sections.size()));
    if (!in) {
        std::fprintf(stderr, "signature_bench: %s: sections past the file\n", argv[1]);
        return 1;
    }
    titles::ByteSpan all(sections);
    titles::ByteSpan chain = all.first(h.certSize);
    titles::ByteSpan ticketRaw = all.subspan(h.certSize, h.ticketSize);
    titles::ByteSpan tmdRaw = all.subspan(uint64_t(h.certSize) + h.ticketSize, h.tmdSize);
    titles::TrustRoot root = titles::devTrustRoot();
    for (int i = 0; i < repeat; i++) {
        titles::Ticket ticket;
        titles::Tmd tmd;
        titles::Verdict v = titles::checkTicket(ticketRaw, chain, root, 0, ticket);
        if (v.ok()) {
            v = titles::checkTmd(tmdRaw, chain, root, tmd);
        }
        if (v.ok()) {
            v = titles::checkTicketForTmd(ticket, tmd);
        }
        if (!v.ok()) {
            std::fprintf(stderr, "signature_bench: %s: %s (%d)\n", argv[1], v.why.c_str(),
                         int(v.code));
            return 1;
        }
    }
    return 0;
}
