// Views of the repository browser and the project documents that the scripts answer with,
// and small real files (a PNG, a PDF) as the data addresses the backend produces.

import { deflateSync } from 'node:zlib';
import { statusView, type Script } from './harness';

export const revision = 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678';

export interface Entry {
  path: string;
  name: string;
  kind: 'folder' | 'file';
  size: number | null;
  sha: string;
}

function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export function folderEntry(path: string): Entry {
  return { path, name: lastSegment(path), kind: 'folder', size: null, sha: `tree${path.length}`.padEnd(40, '0') };
}

export function fileEntry(path: string, size = 2048): Entry {
  return { path, name: lastSegment(path), kind: 'file', size, sha: `blob${path.length}${size}`.padEnd(40, 'f') };
}

/** A listing as the backend orders it: folders first, then files, each by the path's bytes. */
export function tree(entries: Entry[], branch = 'main') {
  const byPath = (a: Entry, b: Entry) => (Buffer.from(a.path) < Buffer.from(b.path) ? -1 : 1);
  const folders = entries.filter((e) => e.kind === 'folder').sort(byPath);
  const files = entries.filter((e) => e.kind === 'file').sort(byPath);
  return { repositoryFullName: 'team/plans', branch, revision, entries: [...folders, ...files] };
}

export function commit(sha: string, message: string, authorName = 'Mia', authoredAt = '2026-01-04T08:30:00Z') {
  return { sha, shortSha: sha.slice(0, 7), message, authorName, authoredAt };
}

export function cloudFile(entry: Entry, previewKind: string, content: string | null, extra: Record<string, unknown> = {}) {
  return {
    path: entry.path,
    name: entry.name,
    size: entry.size ?? 0,
    sha: entry.sha,
    previewKind,
    content,
    previewLimited: false,
    history: [commit('9f8e7d6c5b4a39281706f5e4d3c2b1a098765432', '更新项目计划')],
    ...extra,
  };
}

function crc32(bytes: Buffer): number {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function pngChunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** A PNG of one colour with a lighter stripe, as a data address. */
export function pngDataUrl(width: number, height: number, [r, g, b]: [number, number, number]): string {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows: Buffer[] = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    const stripe = y > height / 3 && y < (2 * height) / 3;
    for (let x = 0; x < width; x += 1) {
      row[1 + x * 3] = stripe ? 255 : r;
      row[2 + x * 3] = stripe ? 255 : g;
      row[3 + x * 3] = stripe ? 255 : b;
    }
    rows.push(row);
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(Buffer.concat(rows))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${png.toString('base64')}`;
}

/** A one-page PDF that prints one line, as a data address. */
export function pdfDataUrl(line: string): string {
  const stream = `BT /F1 24 Tf 72 720 Td (${line}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((object, index) => {
    offsets.push(body.length);
    body += `${index + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) body += `${String(offset).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return `data:application/pdf;base64,${Buffer.from(body, 'latin1').toString('base64')}`;
}

export function officeContent(format: string, sections: { title: string; rows: string[][] }[], truncated = false): string {
  return JSON.stringify({ format, sections, truncated });
}

export function documentView(name: string, content: string, exists = content !== '') {
  return { name, content, exists, managed: false, editable: name === 'README.md' };
}

export function projectDocuments(
  parts: { readme?: string; agents?: string; project?: string; contextIndex?: string } = {},
  projectName = 'plans',
) {
  return {
    projectName,
    readme: documentView('README.md', parts.readme ?? ''),
    agents: documentView('AGENTS.md', parts.agents ?? ''),
    project: documentView('PROJECT.yaml', parts.project ?? ''),
    contextIndex: documentView('CONTEXT_INDEX.md', parts.contextIndex ?? ''),
  };
}

export const plansProject = { workspaceId: 'p1', displayName: '年度计划', repositoryFullName: 'team/plans' };
export const notesProject = { workspaceId: 'p2', displayName: '研究笔记', repositoryFullName: 'lab/notes' };

/** A configured project with automatic sync off, its status read once, no activity. */
export function dashboardScript(status: unknown, extra: Script = {}): Script {
  return {
    setup_status: [{ value: status }],
    automatic_sync_preference: [{ value: false }],
    daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
    daemon_activity: [{ value: [] }],
    ...extra,
  };
}
