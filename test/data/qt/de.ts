<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>veltrix</name>
    <message>
        <source>Done loading</source>
        <translation>Laden abgeschlossen</translation>
    </message>
    <message>
        <source>Unknown network specified in -onlynet: &apos;%s&apos;</source>
        <translation>Unbekanntes Netz in -onlynet: &apos;%s&apos; und %d</translation>
    </message>
    <message>
        <source>Distributed under the MIT software license, see %s.</source>
        <translation>Verteilt unter der MIT-Lizenz, siehe %s oder &lt;https://example.org/mit&gt;.</translation>
    </message>
</context>
</TS>
