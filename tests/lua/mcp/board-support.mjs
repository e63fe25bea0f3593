// What the board server tests share: waiting with a deadline and looking for
// the processes a board server started.
import { readFileSync, readdirSync } from 'node:fs';

export async function waitFor(condition, ms) {
    const deadline = Date.now() + ms;
    while (!(await condition())) {
        if (Date.now() > deadline) return false;
        await new Promise(resolve => setTimeout(resolve, 20));
    }
    return true;
}

// Processes whose command line mentions text (our folder is in every command
// line a board server starts: the lock file and the image live there).
export function processesWith(text) {
    const found = [];
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const words = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
            if (words.some(word => word.includes(text))) found.push(`${name}: ${words.join(' ')}`);
        } catch {
            // gone meanwhile
        }
    }
    return found;
}

export function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}
