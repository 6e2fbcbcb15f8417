// A display unit read back from a settings store that may be damaged: no
// value outside the four units ever comes out, alone or inside a variant.
#include <qt/veltrixunits.h>

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QVariant>

#include <cassert>
#include <cstdint>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered{[] {
        qRegisterMetaType<VeltrixUnit>("VeltrixUnits::Unit");
        return true;
    }()};
    (void)registered;
    const QByteArray bytes{reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)};
    {
        QDataStream in{bytes};
        while (!in.atEnd()) {
            VeltrixUnit unit{VeltrixUnit::TOV};
            in >> unit;
            const int id{static_cast<int>(unit)};
            assert(id >= 0 && id <= 3);
            if (in.status() != QDataStream::Ok) break;
        }
    }
    {
        // A settings record naming the unit type, with the bytes as its body
        // (any other type is Qt's to read, and a made-up list length of
        // another type only measures Qt's allocator).
        QByteArray record;
        {
            QDataStream out{&record, QIODevice::WriteOnly};
            out << QVariant::fromValue(VeltrixUnit::VTR);
        }
        record.chop(1);
        record.append(bytes);
        QDataStream in{record};
        QVariant v;
        in >> v;
        assert(v.metaType() == QMetaType::fromType<VeltrixUnit>());
        const int id{static_cast<int>(v.value<VeltrixUnit>())};
        assert(id >= 0 && id <= 3);
        if (!bytes.isEmpty() && static_cast<quint8>(bytes[0]) > 3) assert(in.status() == QDataStream::ReadCorruptData);
    }
    return 0;
}
