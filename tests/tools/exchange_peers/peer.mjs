// Independent readers and a writer of the exchange formats, for the peer
// tests: jcampconverter and spc-parser read what Brightlane writes, and
// convert-to-jcamp writes what Brightlane must read. Input and output are JSON.
//
//   node peer.mjs read-jcamp FILE          → {"spectra": [{title, dataType, xUnits, yUnits, x, y, meta}]}
//   node peer.mjs read-spc FILE            → {"spectra": [{x, y}], "xUnits", "yUnits", "memo", "log"}
//   node peer.mjs write-jcamp SPEC OUT     SPEC: {"x", "y", "title", "dataType", "xUnits", "yUnits", "meta", "encoding"}
//   node peer.mjs time-read FILE ROUNDS    → {"ms": [...]}: jcampconverter on the file, each round timed
//   node peer.mjs time-write SPECS ROUNDS  → {"ms": [...]}: convert-to-jcamp on every spectrum of SPECS (a JSON array)
import { readFileSync, writeFileSync } from 'node:fs';

const [command, a, b] = process.argv.slice(2);

async function main() {
  if (command === 'read-jcamp') {
    const { convert } = await import('jcampconverter');
    const result = convert(readFileSync(a, 'utf8'), { keepRecordsRegExp: /.*/ });
    const spectra = [];
    for (const entry of result.flatten) {
      for (const s of entry.spectra ?? []) {
        spectra.push({
          title: entry.title ?? entry.info?.TITLE,
          dataType: entry.dataType ?? entry.info?.DATATYPE,
          xUnits: s.xUnits,
          yUnits: s.yUnits,
          x: Array.from(s.data.x),
          y: Array.from(s.data.y),
          meta: entry.meta ?? {},
          info: entry.info ?? {},
        });
      }
    }
    process.stdout.write(JSON.stringify({ spectra }));
  } else if (command === 'read-spc') {
    const { parse } = await import('spc-parser');
    const r = parse(readFileSync(a));
    process.stdout.write(
      JSON.stringify({
        spectra: r.spectra.map((s) => ({ x: Array.from(s.variables.x.data), y: Array.from(s.variables.y.data) })),
        xUnits: r.meta.xUnitsType,
        yUnits: r.meta.yUnitsType,
        memo: r.meta.memo,
        spectraCount: r.meta.spectra,
        log: r.logs?.text ?? '',
      }),
    );
  } else if (command === 'write-jcamp') {
    const { fromJSON } = await import('convert-to-jcamp');
    const spec = JSON.parse(readFileSync(a, 'utf8'));
    const text = fromJSON(
      { x: spec.x, y: spec.y },
      {
        info: { title: spec.title, dataType: spec.dataType, xUnits: spec.xUnits, yUnits: spec.yUnits },
        meta: spec.meta ?? {},
        xyEncoding: spec.encoding || undefined,
      },
    );
    writeFileSync(b, text);
  } else if (command === 'time-read') {
    const { convert } = await import('jcampconverter');
    const text = readFileSync(a, 'utf8');
    const ms = [];
    for (let r = 0; r < Number(b); r++) {
      const t0 = process.hrtime.bigint();
      const res = convert(text, { keepRecordsRegExp: /.*/ });
      if (!res.flatten.length) throw new Error('nothing read');
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    process.stdout.write(JSON.stringify({ ms }));
  } else if (command === 'time-write') {
    const { fromJSON } = await import('convert-to-jcamp');
    const specs = JSON.parse(readFileSync(a, 'utf8'));
    const ms = [];
    for (let r = 0; r < Number(b); r++) {
      const t0 = process.hrtime.bigint();
      let n = 0;
      for (const spec of specs) n += fromJSON({ x: spec.x, y: spec.y }, { info: { title: spec.title }, xyEncoding: spec.encoding || undefined }).length;
      writeFileSync(a + '.out.jdx', String(n));
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    process.stdout.write(JSON.stringify({ ms }));
  } else {
    process.stderr.write(`unknown command ${command}\n`);
    process.exit(2);
  }
}

main().catch((e) => {
  process.stderr.write(String(e?.stack ?? e) + '\n');
  process.exit(1);
});
