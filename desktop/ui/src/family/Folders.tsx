// This computer's folders seen by a family group.
import { Folder, FolderPlus, FolderUp } from 'lucide-react';
import { CHOOSE_FOLDER, CHOOSE_FOLDER_ARGS } from '../bridge';
import { useLang } from '../i18n/lang';
import type { GroupRow, Run, ShareRow } from '../types';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { ConfirmButton } from '../ui/ConfirmButton';

/** This computer's shares that `group` sees. */
export function sharesOfGroup(shares: readonly ShareRow[], code: string): ShareRow[] {
  return shares.filter((s) => s.groups.includes(code));
}

/**
 * The command that stops showing `share` to the group `code`: a share that has guest invitations
 * or that other groups see stays for them; else it is removed.
 */
export function stopFamilyShareCommand(share: ShareRow, code: string): [string, Record<string, unknown>] {
  if (share.invites.length > 0 || share.groups.length > 1) {
    return ['family_set_visible', { share: share.id, family: code, visible: false }];
  }
  return ['remove_share', { id: share.id }];
}

export function MyFolderList({ group, shares, run }: { group: GroupRow; shares: readonly ShareRow[]; run: Run }) {
  const { t } = useLang();
  const mine = sharesOfGroup(shares, group.code);
  if (mine.length === 0) return <p className="text-muted-foreground text-sm">{t.familyMineEmpty}</p>;
  return (
    <ul className="flex flex-col divide-y rounded-lg border">
      {mine.map((share) => (
        <li key={share.id} className="flex items-center gap-3 px-3 py-2">
          <Folder className="text-primary size-4.5 shrink-0" aria-hidden="true" />
          <div className="min-w-0 flex-1">
            <p className="font-bold">{share.name}</p>
            <p className="ui-selectable text-muted-foreground truncate text-sm" title={share.path}>
              {share.path}
            </p>
          </div>
          <ConfirmButton
            size="sm"
            label={t.stopShare}
            title={t.familyStopTitle(share.name)}
            description={t.familyStopText}
            confirmLabel={t.stopShare}
            action={() => {
              const [command, args] = stopFamilyShareCommand(share, group.code);
              return run(command, args);
            }}
          />
        </li>
      ))}
    </ul>
  );
}

export function MyFamilyFolders({
  group,
  groupCount,
  shares,
  run,
}: {
  group: GroupRow;
  groupCount: number;
  shares: readonly ShareRow[];
  run: Run;
}) {
  const { t } = useLang();
  const choose = async () => {
    const path = await run<string | null>(CHOOSE_FOLDER, CHOOSE_FOLDER_ARGS);
    if (typeof path === 'string') await run('family_add_share', { path, family: group.code });
  };
  return (
    <Card>
      <CardHeader
        icon={<FolderUp />}
        title={groupCount > 1 ? t.familyMineTo(group.name) : t.familyMine}
        description={t.familyMineHint}
        action={
          <Button size="sm" onClick={() => void choose()}>
            <FolderPlus className="size-4" />
            {t.chooseFolder}
          </Button>
        }
      />
      <CardBody>
        <MyFolderList group={group} shares={shares} run={run} />
      </CardBody>
    </Card>
  );
}
