// Writes the small sample Android backup that the README's run command converts: a few
// conversations with text, emoji, a group MMS, pictures and a voice message, over two months.
// Usage: obrinth_make_sample_backup <output.xml>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include <vips/vips8>

#include "tests/fixtures/android_backup.hpp"

using namespace obrinth_test;

namespace {

// A calm diagonal gradient with a disc, so the sample's pictures look like pictures.
ByteVec gradient_jpeg(int width, int height, double r0, double g0, double b0) {
    using vips::VImage;
    VImage xy = VImage::xyz(width, height);
    VImage x = xy.extract_band(0), y = xy.extract_band(1);
    VImage t = (x / static_cast<double>(width) + y / static_cast<double>(height)) / 2.0;
    VImage dx = x - width * 0.6, dy = y - height * 0.4;
    VImage disc = ((dx * dx + dy * dy) < (height * height / 16.0)).ifthenelse(60.0, 0.0);
    VImage r = t * (255 - r0) + r0 + disc, g = t * (255 - g0) + g0 + disc, b = (1 - t) * b0 + t * 120 + disc;
    VImage rgb = VImage::bandjoin({r, g, b}).cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".jpg", &buf, &size, VImage::option()->set("Q", 85));
    ByteVec out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
    g_free(buf);
    return out;
}

// One second of a 440 Hz tone as 8 kHz mono WAV: a voice message a player can open.
ByteVec tone_wav() {
    const std::uint32_t rate = 8000, samples = 8000;
    ByteVec out;
    auto put = [&](const void* p, std::size_t n) {
        out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    u32(36 + samples * 2);
    put("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    put("data", 4);
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
    return out;
}

AndroidSms sms(const std::string& address, const std::string& name, const std::string& date, bool sent,
               const std::string& body) {
    AndroidSms m;
    m.address = address;
    m.contact_name = name;
    m.date = date;
    m.type = sent ? "2" : "1";
    m.body = body;
    return m;
}

AndroidPart part(const std::string& ct, std::optional<std::string> text, std::optional<std::string> data = {},
                 std::optional<std::string> fn = {}) {
    AndroidPart p;
    p.ct = ct;
    p.text = std::move(text);
    p.data = std::move(data);
    p.fn = fn;
    p.cl = fn;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <output.xml>\n";
        return 2;
    }
    if (VIPS_INIT(argv[0])) return 1;
    const std::string owner = "+1 555-010-0100";
    const std::string alice = "+1 (555) 010-0142", bob = "555-010-0177", carol = "+15550100199";

    std::vector<AndroidSms> messages = {
        sms(alice, "Alice Moreno", android_millis(2024, 3, 4, 9, 12, 5), false,
            "Good morning! Did the signed lease come back yet?"),
        sms(alice, "Alice Moreno", android_millis(2024, 3, 4, 9, 15, 41), true,
            "Not yet. The landlord said he would drop it off by Friday 🙂"),
        sms(alice, "Alice Moreno", android_millis(2024, 3, 4, 9, 16, 2), false, "Perfect, thank you 🙏"),
        sms(alice, "Alice Moreno", android_millis(2024, 3, 8, 17, 45, 30), true,
            "Lease is here. Two copies signed, one for you.\nI'll bring it Monday."),
        sms(alice, "Alice Moreno", android_millis(2024, 4, 1, 8, 3, 0), false,
            "Rent transferred for April ✅ Receipt number 88213."),
        sms(bob, "Bob Lin", android_millis(2024, 3, 12, 20, 1, 10), false, "Are we still on for Thursday?"),
        sms(bob, "Bob Lin", android_millis(2024, 3, 12, 20, 4, 55), true, "Yes, 6:30 at the usual place 👍"),
    };

    std::vector<AndroidMms> mms;
    {
        AndroidMms m;
        m.date = android_millis(2024, 3, 8, 17, 46, 12);
        m.address = alice;
        m.contact_name = "Alice Moreno";
        m.msg_box = "2";
        m.addrs = std::vector<AndroidAddr>{{owner, "137"}, {alice, "151"}};
        m.parts = std::vector<AndroidPart>{
            part("image/jpeg", std::nullopt, base64_encode(gradient_jpeg(480, 320, 40, 90, 200)), "lease_photo.jpg"),
            part("text/plain", "Photo of the signed page"),
        };
        mms.push_back(m);
    }
    {
        AndroidMms m;
        m.date = android_millis(2024, 3, 12, 20, 6, 30);
        m.address = bob;
        m.contact_name = "Bob Lin";
        m.msg_box = "1";
        m.addrs = std::vector<AndroidAddr>{{bob, "137"}, {owner, "151"}};
        m.parts = std::vector<AndroidPart>{
            part("audio/wav", std::nullopt, base64_encode(tone_wav()), "voice_note.wav"),
        };
        mms.push_back(m);
    }
    {
        AndroidMms m;
        m.date = android_millis(2024, 4, 2, 12, 30, 0);
        m.address = alice + "~" + carol;
        m.contact_name = "Carol Diaz";
        m.msg_box = "1";
        m.addrs = std::vector<AndroidAddr>{{carol, "137"}, {owner, "151"}, {alice, "130"}};
        m.parts = std::vector<AndroidPart>{
            part("text/plain", "Group thread for the move: truck is booked for the 20th 🚚"),
            part("image/jpeg", std::nullopt, base64_encode(gradient_jpeg(360, 480, 200, 120, 40)), "truck.jpg"),
        };
        mms.push_back(m);
    }
    {
        AndroidMms m;
        m.date = android_millis(2024, 4, 2, 12, 34, 9);
        m.address = alice + "~" + carol;
        m.msg_box = "2";
        m.addrs = std::vector<AndroidAddr>{{owner, "137"}, {alice, "151"}, {carol, "151"}};
        m.parts = std::vector<AndroidPart>{part("text/plain", "Great, I'll bring boxes 📦")};
        mms.push_back(m);
    }

    AndroidBackupWriter writer(argv[1], /*surrogate_refs=*/true);
    for (const auto& m : messages) writer.sms(m);
    for (const auto& m : mms) writer.mms(m);
    writer.finish();
    vips_shutdown();
    std::cout << "wrote " << argv[1] << "\n";
    return 0;
}
