import { describe, expect, it } from 'vitest';
import { chooseLang } from '../src/i18n/lang';
import { LANGS, TEXTS } from '../src/i18n/texts';
import { sizeText } from '../src/format';

// Every key of the table, in its order.
const KEYS = `name units quote cancel close save tagline updateAvailable updateNow updating starting online
offline hostError welcomeTitle welcomeText shareWhatTitle shareWhatText chooseFolder whoIsConnected totalSent
peerLine reading invite stopShare stopShareTitle stopShareText rightsBrowseDownload rightsBrowse noExpiry expired
expires revoke revokeTitle revokeText noInvites whoFor namePlaceholder browse browseHint download downloadHint
readOnly expiry expiryNone expiry24h expiry7d expiry30d createLink linkReady inviteLink copied copyLink
sendWhatsApp shownOnce instanceLabel instanceSaved settings tabPersonal tabFamily recentTitle recentLine language
languageSystem autostart noSleep family familyIntro familyText familyCount familyCode familyCreateTitle
familyCreateAnother familyTabGroups familyGroupName familyGroupNamePlaceholder familyMyName
familyMyNamePlaceholder familyCreate familyJoinTitle familyJoinHint familyInviteCode familyJoin familyJoined
familyThisComputer familyOnline familyOffline familySeen familyOrganizer familyBrowse familyRemove
familyRemoveTitle familyRemoveText familyLeave familyLeaveTitle familyLeaveText familyDelete familyDeleteTitle
familyDeleteText familyTabMembers familyTabFolders familyTheirs familyTheirsHint familyNobodyElse familyMine
familyMineTo familyMineEmpty familyMineHint familyStopTitle familyStopText familySharesOf familyRefresh
familyNotOnline familyListFrom familyNoList familyPath familyAllShares familySearch familyDownloadFolder
familyDownloadAll familyIncomplete familyNothingFound familyEmpty familyDownload familyDownloadLater familyInvites
familyInvitePending familyInviteSent familyInviteExpired familyResend familyInviteUntil familyCancelInvite
familyInvite familyInviteHint familyInviteName familyInviteEmail familyInviteMailed familyInviteCreate
familyInviteReady familyInviteCodes familyInviteOnce familyDownloads familyNoDownloads familyDownloadsHint
familyWaiting familyDone familyChanged familyFailed familyOpen familyClear familyLabel tabMessages
chatNoGroupTitle chatNoGroup chatGoFamily chatPick chatEmpty chatToEveryone chatPrivateTitle chatPrivate
chatReadByAll chatWriteAll chatWriteOne chatSend chatEmoji chatEmojiSearch chatEmojiNone chatLoading chatBack
chatYou chatFrom chatYesterday chatToday chatWaiting chatDelivered`.split(/\s+/);

describe('text table', () => {
  it('has the 175 keys in order in every language, each of the same kind', () => {
    expect(KEYS).toHaveLength(175);
    for (const lang of LANGS) {
      const table = TEXTS[lang] as unknown as Record<string, unknown>;
      expect(Object.keys(table), lang).toEqual(KEYS);
      for (const key of KEYS) {
        const en = (TEXTS.en as unknown as Record<string, unknown>)[key];
        const value = table[key];
        expect(typeof value, `${lang}.${key}`).toBe(typeof en);
        if (typeof value === 'function') expect(value.length, `${lang}.${key} arity`).toBe((en as () => string).length);
        if (typeof value === 'string') expect(value.trim(), `${lang}.${key}`).not.toBe('');
      }
    }
  });

  it('translates every fixed text', () => {
    const same = KEYS.filter((k) => typeof TEXTS.en[k as keyof typeof TEXTS.en] === 'string').filter(
      (k) => TEXTS.fr[k as 'save'] === TEXTS.en[k as 'save'] && TEXTS.es[k as 'save'] === TEXTS.en[k as 'save'],
    );
    // Words that are the same in all three languages.
    expect(same).toEqual(['chatEmoji']);
  });

  it('names each language in itself and lists en, fr, es', () => {
    expect(LANGS).toEqual(['en', 'fr', 'es']);
    expect(LANGS.map((l) => TEXTS[l].name)).toEqual(['English', 'Français', 'Español']);
    expect(TEXTS.fr.units).toEqual(['o', 'Ko', 'Mo', 'Go', 'To']);
    expect(TEXTS.es.units).toEqual(['B', 'KB', 'MB', 'GB', 'TB']);
  });

  it('quotes with each language’s marks', () => {
    expect(TEXTS.en.quote('Photos')).toBe('“Photos”');
    expect(TEXTS.fr.quote('Photos')).toBe('« Photos »');
    expect(TEXTS.es.quote('Photos')).toBe('«Photos»');
    expect(TEXTS.fr.stopShareTitle('Photos')).toBe('Arrêter le partage « Photos » ?');
    expect(TEXTS.es.revokeTitle('Ana')).toBe('¿Revocar «Ana»?');
  });
});

describe('plural functions', () => {
  const count = [0, 1, 2, 5];
  it.each([
    ['en', 'familyBrowse', ['0 folders', '1 folder', '2 folders', '5 folders']],
    ['fr', 'familyBrowse', ['0 dossier', '1 dossier', '2 dossiers', '5 dossiers']],
    ['es', 'familyBrowse', ['0 carpetas', '1 carpeta', '2 carpetas', '5 carpetas']],
    ['en', 'familyCount', ['0 computer', '1 computer', '2 computers', '5 computers']],
    ['fr', 'familyCount', ['0 ordinateur', '1 ordinateur', '2 ordinateurs', '5 ordinateurs']],
    ['es', 'familyCount', ['0 ordenador', '1 ordenador', '2 ordenadores', '5 ordenadores']],
  ] as const)('%s %s', (lang, key, expected) => {
    expect(count.map((n) => TEXTS[lang][key](n))).toEqual(expected);
  });

  it.each([
    ['en', 0, 'Since installation: 0 files sent, 0 B in total'],
    ['en', 1, 'Since installation: 1 file sent, 0 B in total'],
    ['fr', 0, 'Depuis l’installation : 0 fichier envoyé, 0 o au total'],
    ['fr', 1, 'Depuis l’installation : 1 fichier envoyé, 0 o au total'],
    ['fr', 2, 'Depuis l’installation : 2 fichiers envoyés, 0 o au total'],
    ['es', 0, 'Desde la instalación: 0 archivos enviados, 0 B en total'],
    ['es', 1, 'Desde la instalación: 1 archivo enviado, 0 B en total'],
  ] as const)('totalSent %s %d', (lang, n, expected) => {
    const t = TEXTS[lang];
    expect(t.totalSent(n, String(n), sizeText(0, t.units))).toBe(expected);
  });
});

describe('language choice', () => {
  it.each([
    ['de', ['de-DE', 'fr-CA'], 'fr'],
    [null, ['de-DE', 'it-IT'], 'en'],
    ['es', ['fr-FR', 'en-US'], 'es'],
    [null, ['es-MX'], 'es'],
    ['', ['fr'], 'fr'],
    ['EN', ['es-ES'], 'es'],
    [null, [], 'en'],
  ] as const)('stored %s with browser %j speaks %s', (stored, browser, expected) => {
    expect(chooseLang(stored, browser)).toBe(expected);
  });
});
