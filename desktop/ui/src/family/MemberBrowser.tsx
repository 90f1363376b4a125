// Browses the last listing received of another member's folders and queues downloads.
import { ChevronRight, Download, File, Folder, FolderOpen, RefreshCw, Search, X } from 'lucide-react';
import { Fragment, useEffect, useId, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { dateTimeText, sizeText } from '../format';
import { useLang } from '../i18n/lang';
import type { DownloadItem, FileRow, MemberRow, Run } from '../types';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { Input } from '../ui/Field';
import { DownloadLine } from './DownloadsCard';
import { latestDownloads, useDownloadRates } from './downloads';

export function MemberBrowser({
  member,
  items,
  run,
  onClose,
}: {
  member: MemberRow;
  items: readonly DownloadItem[];
  run: Run;
  onClose: () => void;
}) {
  const { t, lang } = useLang();
  const [shareId, setShareId] = useState<string | null>(() =>
    member.shares.length === 1 ? member.shares[0].id : null,
  );
  const [path, setPath] = useState('');
  const [search, setSearch] = useState('');
  const [entries, setEntries] = useState<FileRow[]>([]);
  const cardRef = useRef<HTMLElement>(null);
  const titleId = useId();
  const rates = useDownloadRates(items);
  const share = member.shares.find((s) => s.id === shareId);

  useEffect(() => {
    cardRef.current?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    invoke('family_refresh').catch(() => {
      // Nothing to show: the listing already drawn stays.
    });
  }, []);

  // A share that the member no longer lists (the next Snapshot dropped it) is closed: the share
  // list shows again and nothing more is asked about it.
  useEffect(() => {
    if (shareId && !share) {
      setShareId(null);
      setPath('');
      setSearch('');
      setEntries([]);
    }
  }, [shareId, share]);

  // Listed again whenever the member's record is renewed (each Snapshot), the folder or the search.
  useEffect(() => {
    if (!shareId || !member.shares.some((s) => s.id === shareId)) return;
    const query = search.trim();
    const request = query
      ? invoke<FileRow[]>('family_search', { node: member.node, share: shareId, query })
      : invoke<FileRow[]>('family_list', { node: member.node, share: shareId, path });
    request.then(
      (rows) => setEntries(Array.isArray(rows) ? rows : []),
      () => setEntries([]),
    );
  }, [member, shareId, path, search]);

  const open = (id: string | null, nextPath: string) => {
    setShareId(id);
    setPath(nextPath);
    setSearch('');
  };
  const download = (entryPath: string) =>
    void run('family_download', { node: member.node, share: shareId, path: entryPath });

  const segments = path ? path.split('/') : [];
  const latest = share ? latestDownloads(items, member.node, share.id) : new Map<string, DownloadItem>();
  const searching = search.trim().length > 0;
  const downloadTitle = member.online === true ? t.familyDownload : t.familyDownloadLater;

  return (
    <Card ref={cardRef} role="region" aria-labelledby={titleId} className="border-primary scroll-mt-2 border-2">
      <CardHeader
        icon={<FolderOpen />}
        titleId={titleId}
        title={t.familySharesOf(member.name)}
        description={member.online !== true ? t.familyNotOnline : undefined}
        action={
          <>
            <Button variant="ghost" size="icon-sm" title={t.familyRefresh} aria-label={t.familyRefresh} onClick={() => void run('family_refresh')}>
              <RefreshCw className="size-4" />
            </Button>
            <Button variant="ghost" size="icon-sm" title={t.close} aria-label={t.close} onClick={onClose}>
              <X className="size-4" />
            </Button>
          </>
        }
      />
      <CardBody className="flex flex-col gap-3">
        {!share &&
          (member.shares.length === 0 ? (
            <p className="text-muted-foreground text-sm">{t.familyNoList}</p>
          ) : (
            <div className="flex flex-col gap-2">
              {member.shares.map((s) => (
                <Button
                  key={s.id}
                  variant="outline"
                  className="h-auto w-full justify-start py-2.5"
                  onClick={() => open(s.id, '')}
                >
                  <Folder className="text-primary size-4.5" />
                  <span className="truncate">{s.name}</span>
                  <span className="text-muted-foreground ml-auto text-xs font-normal">
                    {t.familyListFrom(dateTimeText(s.at, lang))}
                  </span>
                </Button>
              ))}
            </div>
          ))}
        {share && (
          <>
            <nav aria-label={t.familyPath} className="flex flex-wrap items-center gap-1 text-sm">
              {member.shares.length > 1 && (
                <>
                  <Button variant="ghost" size="sm" onClick={() => open(null, '')}>
                    {t.familyAllShares}
                  </Button>
                  <ChevronRight className="text-muted-foreground size-4" aria-hidden="true" />
                </>
              )}
              <Button variant="ghost" size="sm" onClick={() => open(share.id, '')}>
                {share.name}
              </Button>
              {segments.map((segment, i) => (
                <Fragment key={i}>
                  <ChevronRight className="text-muted-foreground size-4" aria-hidden="true" />
                  <Button variant="ghost" size="sm" onClick={() => open(share.id, segments.slice(0, i + 1).join('/'))}>
                    {segment}
                  </Button>
                </Fragment>
              ))}
            </nav>
            <div className="flex flex-wrap gap-2">
              <div className="relative min-w-48 flex-1">
                <Search className="text-muted-foreground pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2" aria-hidden="true" />
                <Input
                  type="search"
                  value={search}
                  placeholder={t.familySearch}
                  aria-label={t.familySearch}
                  className="pl-9"
                  onChange={(e) => setSearch(e.target.value)}
                />
              </div>
              <Button variant="secondary" onClick={() => download(path)}>
                <Download className="size-4" />
                {path ? t.familyDownloadFolder : t.familyDownloadAll}
              </Button>
            </div>
            <p className="text-muted-foreground text-xs">
              {t.familyListFrom(dateTimeText(share.at, lang))}
              {!share.complete && ` · ${t.familyIncomplete}`}
            </p>
            {entries.length === 0 ? (
              <p className="text-muted-foreground text-sm">{searching ? t.familyNothingFound : t.familyEmpty}</p>
            ) : (
              <ul className="flex flex-col divide-y rounded-lg border">
                {entries.map((entry) => {
                  const item = entry.is_dir ? undefined : latest.get(entry.path);
                  return (
                    <li key={entry.path} className="flex flex-col gap-1 px-3 py-2">
                      <div className="flex items-center gap-2">
                        {entry.is_dir ? (
                          <Folder className="text-primary size-4.5 shrink-0" aria-hidden="true" />
                        ) : (
                          <File className="text-muted-foreground size-4.5 shrink-0" aria-hidden="true" />
                        )}
                        {entry.is_dir ? (
                          <button
                            type="button"
                            className="min-w-0 cursor-pointer truncate text-left font-semibold hover:underline"
                            onClick={() => open(share.id, entry.path)}
                          >
                            {searching ? entry.path : entry.name}
                          </button>
                        ) : (
                          <span className="min-w-0 truncate font-semibold">{searching ? entry.path : entry.name}</span>
                        )}
                        {!entry.is_dir && (
                          <span className="text-muted-foreground shrink-0 text-sm">{sizeText(entry.size, t.units)}</span>
                        )}
                        <span className="ml-auto shrink-0">
                          {item?.state === 'done' ? (
                            <Button size="sm" variant="secondary" onClick={() => void run('family_open', { id: item.id })}>
                              {t.familyOpen}
                            </Button>
                          ) : item && (item.state === 'waiting' || item.state === 'running') ? (
                            <Button size="sm" variant="destructive" onClick={() => void run('family_cancel', { id: item.id })}>
                              {t.cancel}
                            </Button>
                          ) : (
                            <Button
                              variant="ghost"
                              size="icon-sm"
                              title={downloadTitle}
                              aria-label={`${downloadTitle} : ${entry.name}`}
                              onClick={() => download(entry.path)}
                            >
                              <Download className="size-4" />
                            </Button>
                          )}
                        </span>
                      </div>
                      {item && <DownloadLine item={item} rate={rates.get(item.id) ?? 0} />}
                    </li>
                  );
                })}
              </ul>
            )}
          </>
        )}
      </CardBody>
    </Card>
  );
}
